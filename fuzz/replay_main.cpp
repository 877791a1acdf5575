// Runs a fuzz target's entry point once on every file named, or on every
// file in the directories named: the plain build replays the seed corpora
// and the regression inputs this way, without clang or libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A heap copy of exactly the input's size, so a read past it is caught
    // by a sanitizer build as it would be under libFuzzer.
    std::vector<uint8_t> copy(bytes);
    static uint8_t none = 0;
    LLVMFuzzerTestOneInput(copy.empty() ? &none : copy.data(), copy.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t files = 0;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (!entry.is_regular_file()) continue;
                status |= replay(entry.path());
                ++files;
            }
        } else if (std::filesystem::exists(arg, ec)) {
            status |= replay(arg);
            ++files;
        }
    }
    std::printf("replayed %zu inputs\n", files);
    return status;
}
