// Attribute files ("key=value" lines) as a store directory holds them: what
// loads must save and load back to the same entries, every entry loaded
// must be one the store could save, and a line over the limit fails the load.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "KeyValueStore.h"
#include "fuzz_check.h"

namespace {

std::string tempDir() {
    static std::string dir = [] {
        // Memory-backed when there is one: every save syncs the file.
        char shm[] = "/dev/shm/fuzz_attributes.XXXXXX";
        char tmp[] = "/tmp/fuzz_attributes.XXXXXX";
        char* pattern = access("/dev/shm", W_OK) == 0 ? shm : tmp;
        const char* made = mkdtemp(pattern);
        FUZZ_CHECK(made != nullptr);
        return std::string(made);
    }();
    // Removed when the run ends.
    static const struct Cleanup {
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = tempDir() + "/in", out = tempDir() + "/out";
    FILE* f = std::fopen(in.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    KeyValueStore store;
    if (!store.LoadExisting(in.c_str())) {
        FUZZ_CHECK(!store.Error().empty());
        return 0;
    }
    // A hand-edited line may carry what Add would refuse (a lone carriage
    // return inside a value); it must still save and load back unchanged.
    for (const auto& [key, value] : store.Entries()) {
        FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos);
        FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
        FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(key.front())) &&
                   !std::isspace(static_cast<unsigned char>(key.back())));
        FUZZ_CHECK(value.empty() || (!std::isspace(static_cast<unsigned char>(value.front())) &&
                                     !std::isspace(static_cast<unsigned char>(value.back()))));
        FUZZ_CHECK(value.size() < KeyValueStore::kMaxLine);
    }
    (void)store.GetInt("count", 1);
    (void)store.GetHex("serial", 2);
    (void)store.GetBOOL("flag", true);
    (void)store.GetDouble("rate", 0.5);

    store.Save(out.c_str());
    FUZZ_CHECK(store.Error().empty());
    KeyValueStore again;
    FUZZ_CHECK(again.LoadExisting(out.c_str()));
    FUZZ_CHECK(again.Entries() == store.Entries());
    return 0;
}
