// birdtool: builds BIRD firmware packages and shows what is in them.
//
//   birdtool pack -o FILE [block options]   write a package (atomically)
//   birdtool info FILE                      show header, blocks, build info;
//                                           exit 1 when the package is damaged
//   birdtool --help
//
// The package format: a six-byte header
// ("bird", format version) and a zlib payload of typed blocks. `pack` writes
// with the library's writer (BirdWriter.h) and `info` reads with BirdFile, so
// both see a package exactly as the updater does.
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdParser.h"
#include "BirdWriter.h"
#include "aFile.h"

namespace {

// Printed to standard output for a help request and to standard error when birdtool gets no
// command; the limits it states are checked again by the option parsing in pack.
const char kUsage[] =
    "Usage: birdtool pack -o FILE [options]\n"
    "       birdtool info FILE\n"
    "       birdtool --help\n"
    "\n"
    "pack writes a BIRD firmware package; an existing FILE is replaced only once\n"
    "the new one is completely written.\n"
    "  -o, --output FILE               the package to write\n"
    "  --loader ADDR:FILE[:FLAGS]      loader image (block type 0) loaded at ADDR; repeatable\n"
    "  --firmware ADDR:FILE[:FLAGS]    firmware image (block type 1) loaded at ADDR; repeatable\n"
    "  --serial-block SN:DESC[:FLAGS]  serial-number locations (block type 2): the address of\n"
    "                                  the 32-bit serial number inside the firmware and of the\n"
    "                                  first character of its descriptor text; 0 means none\n"
    "  --build N                       build number (decimal)              } build information\n"
    "  --version TEXT                  version text, e.g. 2.12.5 (<= 15)   } (block type 4);\n"
    "  --serial HEX                    serial number, e.g. 40F5849A        } all four are needed\n"
    "  --model NAME                    model name (<= 16 characters)       } unless "
    "--no-build-info\n"
    "  --info-flags FLAGS              flags of the build-information block (default 0)\n"
    "  --no-build-info                 write no build-information block\n"
    "  --start ADDR[:FLAGS]            loader start address (block type 5)\n"
    "  --scramble W0,W1,W2,W3          scramble the firmware images with an LPC part's four\n"
    "                                  fingerprint words (hexadecimal), for its recovery\n"
    "  --block TYPE:FILE[:FLAGS]       a block of any type 0-31 whose data is the file's bytes\n"
    "                                  as they are; repeatable\n"
    "  --format-version HEX            header version (default 0101)\n"
    "\n"
    "Blocks are written in this order: loaders and firmware images in the order given,\n"
    "then the serial-number block, the build information, the start address and the\n"
    "--block blocks in the order given. ADDR and N are decimal or 0x-prefixed hexadecimal;\n"
    "FLAGS is 0 to 7 (default 0). A FILE whose name ends in \":<number>\" needs an explicit\n"
    ":FLAGS. The payload's checksum is the CRC-32 of the payload bytes before it.\n"
    "\n"
    "info shows the header, every block (type, flags, length, address), the build\n"
    "information, the serial-number locations and the start address, and lists the\n"
    "package's problems on standard error; its exit status is 0 for a sound package and\n"
    "1 otherwise.\n";

// Prints one error whose single %s is filled from detail, then the hint, and returns 1 so callers
// can write return usageError(...). Fixed messages go through "%s" so their text is never read as
// a format.
int usageError(const char* format, const char* detail) {
    fprintf(stderr, "birdtool: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\nTry 'birdtool --help'.\n");
    return 1;
}

// Decimal, or hexadecimal after "0x"; the whole text, at most 32 bits.
bool parseNumber(const std::string& text, uint32_t* value) {
    if (text.empty()) return false;
    int base = 10;
    std::string digits = text;
    // A bare "0x" stays decimal and then fails on the 'x'; "0x1F" switches to base 16 with the
    // digits "1F".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    // The digit check refuses signs, blanks and trailing text that strtoull would skip or stop at,
    // so " 7", "-1" and "12k" all fail.
    for (char c : digits) {
        bool ok = base == 16 ? isxdigit(static_cast<unsigned char>(c))
                             : isdigit(static_cast<unsigned char>(c));
        if (!ok) return false;
    }
    // errno is cleared because strtoull sets it only on overflow. ERANGE catches values beyond 64
    // bits, and the comparison catches those between 32 and 64 bits, such as 0x100000000.
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, base);
    if (errno != 0 || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Takes hexadecimal with or without "0x", 1 to 8 digits, so any accepted text fits in 32 bits and
// strtoul needs no overflow check. A bare "0x" is left as it is and fails on the 'x'.
bool parseHex(std::string text, uint32_t* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    *value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Accepts what parseNumber accepts, up to bird::kMaxFlags, so "0x3" gives 3 and anything above the
// limit is refused.
bool parseFlags(const std::string& text, uint8_t* flags) {
    uint32_t v = 0;
    if (!parseNumber(text, &v) || v > bird::kMaxFlags) return false;
    *flags = static_cast<uint8_t>(v);
    return true;
}

// Holds one block named on the command line. The serial-number and start-address options reuse it
// only for flags (and, for start, address), leaving file empty.
struct FileBlock {
    uint8_t type = 0;
    uint32_t address = 0;  // types 0 and 1
    std::string file;
    uint8_t flags = 0;
};

// "NUM:FILE[:FLAGS]": NUM before the first ":", FLAGS after the last one when
// that part is a number.
bool parseNumberFile(const std::string& text, FileBlock* block, uint32_t* number) {
    size_t first = text.find(':');
    if (first == std::string::npos) return false;
    if (!parseNumber(text.substr(0, first), number)) return false;
    std::string rest = text.substr(first + 1);
    size_t last = rest.rfind(':');
    if (last != std::string::npos) {
        uint8_t flags = 0;
        uint32_t probe = 0;
        std::string tail = rest.substr(last + 1);
        // A numeric tail is always taken as flags. "0x1000:img:5:0" gives number 0x1000, flags 0
        // and file "img:5", while "0x1000:img:5" gives flags 5 and file "img". A numeric tail
        // above the flag limit fails the whole option instead of staying part of the name.
        if (parseNumber(tail, &probe)) {
            if (!parseFlags(tail, &flags)) return false;
            block->flags = flags;
            rest = rest.substr(0, last);
        }
    }
    // A missing name, as in "0x1000:" or "0x1000::3", is refused.
    if (rest.empty()) return false;
    block->file = rest;
    return true;
}

// Reads a whole regular file into data; directories and other non-regular paths fail at stat. A
// file larger than bird::kMaxPayloadSize is refused before any reading, with errno set to EFBIG so
// the caller's message gives that reason.
bool readFile(const std::string& path, std::vector<uint8_t>* data) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) > bird::kMaxPayloadSize) {
        errno = EFBIG;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// True when every byte is 0x20 to 0x7E. Blanks count as printable, so --version and --model check
// for blanks themselves.
bool printableText(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// Parses every option first, then checks how they combine, then reads the files, builds the
// blocks, encodes and writes last. Any bad option or unreadable file therefore exits 1 before the
// output is touched. A repeated --output, --serial-block, --start or build-information option
// replaces the earlier one, while --loader, --firmware and --block add up.
int pack(int argc, char** argv) {
    std::string output;
    std::vector<FileBlock> images;  // loaders and firmware, in the order given
    std::vector<FileBlock> raw;
    std::optional<FileBlock> serialBlock;
    uint32_t serialLocation = 0, descriptorLocation = 0;
    std::optional<std::string> build, version, serial, model;
    bool noBuildInfo = false;
    uint8_t infoFlags = 0;
    std::optional<FileBlock> start;
    uint16_t formatVersion = bird::kFormatVersion;
    // Set by --scramble: the four fingerprint words that addFile applies to firmware blocks.
    std::optional<std::array<uint32_t, 4>> scramble;

    // argv[1] is "pack", so the options start at index 2.
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool hasValue = false;
        // Only words starting with "--" are split at "="; "-o=x" stays one word and ends up as an
        // unknown option or as missing its value.
        if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
            value = word.substr(word.find('=') + 1);
            word = word.substr(0, word.find('='));
            hasValue = true;
        }
        // Uses the "=..." value when there was one. Otherwise it consumes the next argument by
        // advancing i, so "-o out.bird" takes two slots of argv.
        auto needValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // These two take no value and are handled before needValue, so they never swallow the next
        // argument. Help exits 0 at once, even after other options, without writing anything.
        if (word == "--no-build-info") {
            noBuildInfo = true;
            continue;
        }
        if (word == "-h" || word == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (!needValue()) return usageError("%s needs a value", word.c_str());

        if (word == "-o" || word == "--output") {
            output = value;
        } else if (word == "--loader" || word == "--firmware") {
            FileBlock block;
            block.type = word == "--loader" ? bird::BLOCK_LOADER : bird::BLOCK_FIRMWARE;
            // The number goes straight into block.address, so "--firmware 0x8000:app.bin:1" gives
            // address 0x8000, file app.bin and flags 1.
            if (!parseNumberFile(value, &block, &block.address))
                return usageError("expected ADDR:FILE[:FLAGS], not '%s'", value.c_str());
            images.push_back(block);
        } else if (word == "--block") {
            FileBlock block;
            uint32_t type = 0;
            // The type is parsed into a 32-bit temporary so that a value above bird::kMaxType is
            // refused before it is narrowed to uint8_t.
            if (!parseNumberFile(value, &block, &type) || type > bird::kMaxType)
                return usageError("expected TYPE:FILE[:FLAGS] with TYPE 0 to 31, not '%s'",
                                  value.c_str());
            block.type = static_cast<uint8_t>(type);
            raw.push_back(block);
        } else if (word == "--serial-block") {
            FileBlock block;
            // For example, "0x3F0:0x400:2" gives serial address 0x3F0, descriptor 0x400 and flags
            // 2. Without a second colon, rest.substr(0, npos) is all of rest and the flags stay 0.
            // The two addresses go into pack's locals; the FileBlock carries only the flags.
            size_t first = value.find(':');
            if (first == std::string::npos)
                return usageError("expected SN:DESC[:FLAGS], not '%s'", value.c_str());
            std::string rest = value.substr(first + 1);
            size_t second = rest.find(':');
            bool ok = parseNumber(value.substr(0, first), &serialLocation) &&
                      parseNumber(rest.substr(0, second), &descriptorLocation);
            if (ok && second != std::string::npos)
                ok = parseFlags(rest.substr(second + 1), &block.flags);
            if (!ok) return usageError("expected SN:DESC[:FLAGS], not '%s'", value.c_str());
            serialBlock = block;
        } else if (word == "--build") {
            uint32_t n = 0;
            if (!parseNumber(value, &n))
                return usageError("--build needs a number, not '%s'", value.c_str());
            // Stored as decimal text, so "--build 0x10" is kept as "16".
            build = std::to_string(n);
        } else if (word == "--version") {
            if (value.empty() || value.size() > 15 || value.find(' ') != std::string::npos ||
                !printableText(value))
                return usageError(
                    "--version needs 1 to 15 printable characters without blanks, not '%s'",
                    value.c_str());
            version = value;
        } else if (word == "--serial") {
            uint32_t n = 0;
            if (!parseHex(value, &n))
                return usageError("--serial needs a hexadecimal number, not '%s'", value.c_str());
            // Normalised to eight upper-case digits: "40f5849a" becomes "40F5849A" and "1a"
            // becomes "0000001A".
            char text[16];
            snprintf(text, sizeof text, "%08X", n);
            serial = text;
        } else if (word == "--model") {
            // The length is bounded by bird::kBuildInfoField. Leading and trailing blanks are
            // refused but inner ones are allowed, so "Unit 7" passes.
            if (value.empty() || value.size() > bird::kBuildInfoField || !printableText(value) ||
                value.back() == ' ' || value.front() == ' ')
                return usageError(
                    "--model needs 1 to 16 printable characters without outer blanks, not '%s'",
                    value.c_str());
            model = value;
        } else if (word == "--info-flags") {
            if (!parseFlags(value, &infoFlags))
                return usageError("flags are 0 to 7, not '%s'", value.c_str());
        } else if (word == "--start") {
            FileBlock block;
            size_t colon = value.find(':');
            // Without a colon, value.substr(0, npos) is the whole text, so "--start 0x200" gives
            // address 0x200 and flags 0.
            bool ok = parseNumber(value.substr(0, colon), &block.address);
            if (ok && colon != std::string::npos)
                ok = parseFlags(value.substr(colon + 1), &block.flags);
            if (!ok) return usageError("expected ADDR[:FLAGS], not '%s'", value.c_str());
            start = block;
        } else if (word == "--scramble") {
            std::array<uint32_t, 4> key{};
            size_t from = 0;
            bool ok = true;
            // Every word but the last must end at a comma, and the last must not. "1,2,3,4" gives
            // four words; "1,2,3" fails at the third and "1,2,3,4,5" at the fourth. When no comma
            // is found, substr(from, npos - from) takes the rest of the text.
            for (size_t k = 0; k < key.size() && ok; ++k) {
                const size_t comma = value.find(',', from);
                const bool lastWord = k + 1 == key.size();
                ok = (comma == std::string::npos) == lastWord &&
                     parseHex(value.substr(from, comma - from), &key[k]);
                from = comma + 1;
            }
            if (!ok)
                return usageError("--scramble needs four hexadecimal words W0,W1,W2,W3, not '%s'",
                                  value.c_str());
            scramble = key;
        } else if (word == "--format-version") {
            uint32_t v = 0;
            // parseHex allows 32 bits, so the 16-bit range is checked here.
            if (!parseHex(value, &v) || v > 0xFFFF)
                return usageError("--format-version needs a 16-bit hexadecimal number, not '%s'",
                                  value.c_str());
            formatVersion = static_cast<uint16_t>(v);
        } else {
            return usageError("unknown pack option '%s'", word.c_str());
        }
    }

    // These checks make the later *build, *version, *serial and *model safe to dereference: unless
    // --no-build-info is given, all four must be present.
    if (output.empty()) return usageError("%s", "pack needs -o FILE");
    const bool anyInfo = build || version || serial || model;
    if (noBuildInfo && anyInfo)
        return usageError("%s",
                          "--no-build-info cannot go with --build, --version, --serial or --model");
    if (!noBuildInfo && !(build && version && serial && model))
        return usageError("%s",
                          "the build information needs --build, --version, --serial and --model "
                          "(or --no-build-info)");

    // Blocks in the order the usage promises.
    std::vector<bird::Block> blocks;
    // Reads one file and appends its block. Image types keep their load address through
    // ImageBlock; other types get the bytes moved into a plain Block. On failure it prints the
    // reason and returns false, and callers then exit 1.
    auto addFile = [&](const FileBlock& block, bool withAddress) -> bool {
        std::vector<uint8_t> content;
        if (!readFile(block.file, &content)) {
            fprintf(stderr, "birdtool: cannot read '%s': %s\n", block.file.c_str(),
                    strerror(errno ? errno : ENOENT));
            return false;
        }
        // Scrambling depends only on the block type: any block whose type equals BLOCK_FIRMWARE is
        // scrambled in place before the block is built.
        if (scramble && block.type == bird::BLOCK_FIRMWARE)
            bird::ScrambleImage(content.data(), content.size(), scramble->data());
        if (withAddress)
            blocks.push_back(bird::ImageBlock(static_cast<bird::BlockType>(block.type),
                                              block.address, content, block.flags));
        else
            blocks.push_back(bird::Block{block.type, block.flags, std::move(content)});
        return true;
    };
    // These steps follow the block order described in the usage text; reordering them changes the
    // layout of the package.
    for (const FileBlock& image : images)
        if (!addFile(image, true)) return 1;
    if (serialBlock)
        blocks.push_back(
            bird::SerialNumberBlock(serialLocation, descriptorLocation, serialBlock->flags));
    if (!noBuildInfo)
        blocks.push_back(bird::BuildInfoBlock(*build, *version, *serial, *model, infoFlags));
    if (start) blocks.push_back(bird::StartAddressBlock(start->address, start->flags));
    for (const FileBlock& block : raw)
        if (!addFile(block, false)) return 1;

    bird::EncodedPackage package;
    // Only Ok goes on to the write. Every other status prints its cause and exits 1 with nothing
    // written.
    switch (bird::EncodePackage(blocks, formatVersion, &package)) {
        case bird::EncodeStatus::Ok:
            break;
        case bird::EncodeStatus::PayloadTooLarge:
            fprintf(stderr, "birdtool: the payload would be %zu bytes; readers take at most %zu\n",
                    package.payloadSize, bird::kMaxPayloadSize);
            return 1;
        case bird::EncodeStatus::BadBlock:  // the options keep types and flags in range
            fprintf(stderr, "birdtool: a block has a type or flags the format cannot hold\n");
            return 1;
        case bird::EncodeStatus::CompressionFailed:
            fprintf(stderr, "birdtool: compressing the payload failed\n");
            return 1;
    }

    const std::vector<uint8_t>& file = package.bytes;
    // On failure, errno's text is printed next to the returned aErr code.
    aErr err = aFile_WriteAtomic(output.c_str(), file.data(), file.size());
    if (err != aErrNone) {
        fprintf(stderr, "birdtool: cannot write '%s' (error %d: %s); it is left as it was\n",
                output.c_str(), static_cast<int>(err), strerror(errno));
        return 1;
    }
    printf("Wrote %s: %zu blocks, payload %zu bytes, file %zu bytes (%s)\n", output.c_str(),
           blocks.size(), package.payloadSize, file.size(),
           bird::CompressionName(package.compression));
    return 0;
}

// Copies text with each byte outside 0x20 to 0x7E replaced by '?', so strings from a damaged
// package print without control characters.
std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Loads the package with BirdFile and prints its parts. The exit status comes only from the
// problem lists, so a full report can still end with status 1. When loading fails, it prints the
// header check and the structure problems instead of the report.
int info(const char* path) {
    struct stat st {};
    // stat here only supplies the size shown on the first line; a missing path stops here with
    // errno's text.
    if (stat(path, &st) != 0) {
        fprintf(stderr, "birdtool: cannot read '%s': %s\n", path, strerror(errno));
        return 1;
    }
    printf("File: %s (%lld bytes)\n", path, static_cast<long long>(st.st_size));

    BirdFile bird;
    if (!bird.Load(path)) {
        // VerifyFile tells a wrong header apart from damage further in; the structure problems are
        // printed in both cases.
        if (!BirdFile::VerifyFile(path))
            fprintf(stderr, "birdtool: problem: the header is not a BIRD header\n");
        for (const std::string& problem : bird.StructureProblems())
            fprintf(stderr, "birdtool: problem: %s\n", problem.c_str());
        fprintf(stderr, "birdtool: %s cannot be loaded\n", path);
        return 1;
    }

    uint32_t sig = bird.Signature();
    std::string sigText;
    // Unpacks the 32-bit signature from its top byte down, so 0x41424344 prints as "ABCD";
    // non-printable bytes show as '?'.
    for (int shift = 24; shift >= 0; shift -= 8)
        sigText += static_cast<char>((sig >> shift) & 0xFF);
    printf("Signature: \"%s\" (0x%08X)\n", shown(sigText).c_str(), sig);
    printf("Format version: 0x%04X\n", bird.Version());
    printf("Payload: %zu bytes\n", bird.PayloadSize());
    // Both counts are printed only when the count stated in the payload differs from the blocks
    // actually found.
    if (bird.ReportedBlockCount() != bird.BlockCount())
        printf("Blocks: %u (the payload reports %u)\n", bird.BlockCount(),
               bird.ReportedBlockCount());
    else
        printf("Blocks: %u\n", bird.BlockCount());

    printf("    #  Type               Flags      Length  Address\n");
    unsigned index = 0;
    for (const BirdBlock& block : bird.Blocks()) {
        // Only image types have a load address; the others show "-". The address buffer fits "0x",
        // eight digits and the terminator.
        const bool image = bird::IsImageType(block.type);
        char address[16] = "-";
        if (image) snprintf(address, sizeof address, "0x%08X", block.address);
        printf("  %3u  %2u %-15s %5u  %10u  %s\n", index++, block.type,
               bird::BlockTypeName(block.type), block.flags, block.length, address);
    }

    // The CRC is computed only when the structure is sound and the payload is at least as long as
    // the checksum field. It covers the bytes before the trailing bird::kChecksumSize bytes. The
    // text here is only a description; the exit status depends on PackageProblems below.
    if (bird.StructureOk() && bird.PayloadSize() >= bird::kChecksumSize) {
        const uint32_t crc =
            bird::PayloadChecksum(bird.Payload(), bird.PayloadSize() - bird::kChecksumSize);
        printf("Checksum: 0x%08X (%s)\n", bird.Checksum(),
               crc == bird.Checksum() ? "the CRC-32 of the payload"
                                      : "not the CRC-32 of the payload; not checked");
    } else {
        printf("Checksum: 0x%08X\n", bird.Checksum());
    }

    // The build fields are read only when a build-information block exists; otherwise a single
    // "none" line is printed.
    if (!bird.FindBlocks(BirdFile::BLOCK_BUILD_INFO).empty()) {
        printf("Build: %u\n", bird.GetBuild());
        printf("Version: %s\n", shown(bird.GetVersion()).c_str());
        printf("Serial number: %08X\n", bird.GetSerialNumber());
        printf("Model: %s\n", shown(bird.GetModel()).c_str());
    } else {
        printf("Build information: none\n");
    }
    if (bird.HasSerialNumberBlock())
        printf("Serial number location: 0x%08X, descriptor: 0x%08X\n", bird.SerialNumberAddress(),
               bird.DescriptorAddress());
    uint32_t start = 0;
    if (bird.GetStartAddress(&start)) printf("Loader start address: 0x%08X\n", start);
    // Standard output is flushed before the problems go to standard error, so when both streams
    // reach the same terminal or file the report comes first.
    fflush(stdout);

    // Any entry marks the package as damaged and makes the exit status 1.
    const std::vector<std::string> problems = bird.PackageProblems();
    for (const std::string& problem : problems)
        fprintf(stderr, "birdtool: problem: %s\n", problem.c_str());
    if (!problems.empty()) {
        fprintf(stderr, "birdtool: %s is damaged\n", path);
        return 1;
    }
    printf("Package is sound\n");
    return 0;
}

}  // namespace

// Dispatches on argv[1]. With no arguments the usage goes to standard error with status 1, while a
// help request prints it to standard output with status 0.
int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 1;
    }
    std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (command == "pack") return pack(argc, argv);
    if (command == "info") {
        // info refuses any argument count other than exactly one file.
        if (argc != 3) return usageError("%s", "info takes exactly one FILE");
        return info(argv[2]);
    }
    return usageError("unknown command '%s'", command.c_str());
}
