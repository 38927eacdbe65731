// SHA-256 of a stream, computed on a thread of its own: hashing a download then overlaps the
// receiving and writing of the next pieces instead of adding to them, which is what keeps a
// signed release's check nearly free. At most a fixed number of blocks wait to be hashed, so
// the memory it holds is bounded however fast the pieces come.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/sha256.h"

namespace slv {

// One producer thread calls update() and finish(); the hashing thread is its own. When no thread
// can be started, the bytes are hashed in update() itself.
class BackgroundSha256 {
public:
    BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;
    ~BackgroundSha256();

    // Copies the bytes; waits only while the hashing thread is a whole queue behind.
    void update(std::span<const char> bytes);
    // The digest of everything given; once.
    [[nodiscard]] platform::Sha256Digest finish();

    static constexpr std::size_t block_size = std::size_t{64} * 1024;
    static constexpr std::size_t max_waiting_blocks = 4;

private:
    void hash_blocks();
    void hand_over_block();

    platform::Sha256 m_hash;
    std::vector<char> m_filling; // the block the producer fills; handed over when full
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_waiting; // full blocks, oldest first
    std::vector<std::vector<char>> m_spare; // hashed blocks, for reuse
    bool m_closed = false;
    bool m_inline = false;
    std::thread m_thread;
};

} // namespace slv
