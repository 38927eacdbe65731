// Started in Wine's place by the descriptor tests: writes the numbers of the descriptors it was
// given, one a line in ascending order, to the file named by its first argument.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 3;
    }
    std::vector<int> descriptors;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::stoi(name) != ::dirfd(folder)) {
            descriptors.push_back(std::stoi(name));
        }
    }
    ::closedir(folder);
    std::sort(descriptors.begin(), descriptors.end());
    // Written beside the target and renamed, so the test never reads half a list.
    const std::string partial = std::string(argv[1]) + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) {
        return 4;
    }
    for (const int fd : descriptors) {
        std::fprintf(out, "%d\n", fd);
    }
    std::fclose(out);
    return std::rename(partial.c_str(), argv[1]) == 0 ? 0 : 5;
}
