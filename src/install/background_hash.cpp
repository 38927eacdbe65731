/*
 * Computes a SHA-256 on a second thread while the caller goes on supplying bytes. update() gathers
 * them into blocks, and full ones pass through a bounded queue to hash_blocks(), which hashes them
 * in order and returns the emptied buffers for reuse. The mutex guards the queue, the spare
 * buffers and the closed flag; the block being filled belongs to the producer. finish() comes
 * last.
 */
#include "install/background_hash.h"

#include <system_error>

namespace slv {

BackgroundSha256::BackgroundSha256()
{
    m_filling.reserve(block_size);
    try {
        m_thread = std::thread([this] { hash_blocks(); });
    } catch (const std::system_error&) {
        // With no thread to be had, update() and finish() hash on the caller's thread, with the
        // same digest.
        m_inline = true;
    }
}

BackgroundSha256::~BackgroundSha256()
{
    // Still joinable means finish() never completed: queued blocks are hashed before the join, a
    // partly filled one is dropped.
    if (m_thread.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
}

void BackgroundSha256::hash_blocks()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_closed || !m_waiting.empty(); });
        if (m_waiting.empty()) {
            return; // closed, and all handed over is hashed
        }
        std::vector<char> block = std::move(m_waiting.front());
        m_waiting.pop_front();
        // Unlocked, so the producer can queue more meanwhile; until the join only this thread
        // touches m_hash.
        lock.unlock();
        m_hash.update(std::span<const char>(block));
        block.clear();
        lock.lock();
        m_spare.push_back(std::move(block));
        m_changed.notify_all();
    }
}

void BackgroundSha256::hand_over_block()
{
    std::unique_lock lock(m_mutex);
    // A full queue holds the producer back, which bounds memory when hashing is slower.
    m_changed.wait(lock, [this] { return m_waiting.size() < max_waiting_blocks; });
    m_waiting.push_back(std::move(m_filling));
    if (!m_spare.empty()) {
        m_filling = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        m_filling = std::vector<char>();
        m_filling.reserve(block_size);
    }
    lock.unlock();
    m_changed.notify_all();
}

void BackgroundSha256::update(std::span<const char> bytes)
{
    if (m_inline) {
        m_hash.update(bytes);
        return;
    }
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), block_size - m_filling.size());
        m_filling.insert(m_filling.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (m_filling.size() == block_size) {
            hand_over_block();
        }
    }
}

platform::Sha256Digest BackgroundSha256::finish()
{
    if (m_inline) {
        return m_hash.finish();
    }
    // The last block may be short.
    if (!m_filling.empty()) {
        hand_over_block();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // The hashing thread has ended: the hash is the producer's alone now.
    m_inline = true;
    return m_hash.finish();
}

} // namespace slv
