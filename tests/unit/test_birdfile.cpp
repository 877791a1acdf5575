// BirdFile over packages built in the test: good files, every kind
// of damage a hostile file can bring (these run under the sanitizers too),
// serial-number patching and descrambling against vectors worked out by hand
// from the algorithm text, and the writer read back by the parser.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "BirdFile.h"
#include "BirdFormat.h"
#include "BirdParser.h"
#include "BirdWriter.h"
#include "Log.h"
#include "aBytes.h"
#include "bird_builder.h"
#include "log_capture.h"
#include "tempdir.h"

using namespace testsupport;

namespace {

// Byte i is seed + 7*i modulo 256. For example, pattern(3, 0x40) gives 40 47 4E, which is why the
// first firmware image below begins "40 47" after its address.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Uppercase two-digit hex joined by single spaces, with none at the end. For example, {0x00, 0x10}
// gives "00 10". The 4-byte buffer holds " XX" and its terminator.
std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        out += buf;
    }
    return out;
}

// A package with one of everything, in file order: loader, firmware (flags
// 2), a second firmware, serial-number locations, build information, start
// address, an unknown type 3 block.
std::vector<RawBlock> fullBlocks() {
    // Image data carries a 4-byte address in front, so the blocks measure 4+16=20, 4+32=36 and
    // 4+8=12 bytes. The lengths the next test expects for the serial, build-information and start
    // blocks are 8, 64 and 4.
    return {imageBlock(0, 0x20000000, pattern(16, 0x10)),
            imageBlock(1, 0x00001000, pattern(32, 0x40), 2),
            imageBlock(1, 0x00002000, pattern(8, 0x80)),
            serialBlock(0x1008, 0x1010),
            buildInfoBlock("1234", "2.12.5", "40F5849A", "ZV-HUB"),
            startBlock(0x20000400),
            RawBlock{3, Bytes{1, 2, 3}}};
}

// Each write goes to a new file (p0.bird, p1.bird, ...) in one temporary directory, so a test can
// keep several packages at once. writePayload keeps makePayload's default checksum of 0x12345678.
struct Fixture {
    TempDir dir;
    int n = 0;
    std::string write(const Bytes& fileBytes) {
        std::string path = dir.file("p" + std::to_string(n++) + ".bird");
        writeFile(path, asString(fileBytes));
        return path;
    }
    std::string writePayload(const std::vector<RawBlock>& blocks, long long count = -1) {
        return write(makeBirdFile(makePayload(blocks, count)));
    }
};

// A payload in a heap block of exactly its size, so that any read past it is
// caught by AddressSanitizer.
struct ExactBuffer {
    std::unique_ptr<unsigned char[]> data;
    size_t size;
    // At least one byte is allocated, so an empty payload still has a real pointer, while size
    // stays 0.
    explicit ExactBuffer(const Bytes& b)
        : data(new unsigned char[b.size() ? b.size() : 1]), size(b.size()) {
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
};

}  // namespace

// --- Good packages -----------------------------------------------------------

TEST(BirdFile, DefaultIsEmpty) {
    BirdFile b;
    EXPECT_EQ(b.Path(), "");
    EXPECT_EQ(b.BlockCount(), 0u);
    EXPECT_TRUE(b.Blocks().empty());
    EXPECT_EQ(b.Signature(), 0u);
    EXPECT_EQ(b.Version(), 0u);
    EXPECT_EQ(b.Checksum(), 0u);
    EXPECT_EQ(b.PayloadSize(), 0u);
    EXPECT_FALSE(b.HasSerialNumberBlock());
    EXPECT_EQ(b.GetBuild(), 0u);
    EXPECT_EQ(b.GetVersion(), "");
    EXPECT_EQ(b.GetSerialNumber(), 0u);
    EXPECT_FALSE(b.ValidateModel(""));
    EXPECT_FALSE(b.FindSerialNumberOffsets());
    // Load() with no argument uses the stored path, which is empty here, so it fails.
    EXPECT_FALSE(b.Load());  // no path
}

TEST(BirdFile, LoadsEveryBlockInFileOrder) {
    Fixture fx;
    const std::string path = fx.writePayload(fullBlocks());
    BirdFile b(path.c_str());
    EXPECT_EQ(b.Path(), path);
    // The default signature "bird", read as one big-endian word by makeBirdFile.
    EXPECT_EQ(b.Signature(), 0x62697264u);
    // makeBirdFile's default version bytes, 0x01 and 0x01, give (1 << 8) | 1.
    EXPECT_EQ(b.Version(), 0x0101u);
    EXPECT_EQ(b.Checksum(), 0x12345678u);
    EXPECT_EQ(b.BlockCount(), 7u);
    EXPECT_EQ(b.ReportedBlockCount(), 7u);
    EXPECT_TRUE(b.StructureOk()) << b.StructureProblems().front();
    EXPECT_TRUE(b.PackageProblems().empty());

    const auto& blocks = b.Blocks();
    ASSERT_EQ(blocks.size(), 7u);
    const uint8_t types[] = {0, 1, 1, 2, 4, 5, 3};
    const uint8_t flags[] = {0, 2, 0, 0, 0, 0, 0};
    const uint32_t lengths[] = {20, 36, 12, 8, 64, 4, 3};
    const uint32_t addresses[] = {0x20000000, 0x1000, 0x2000, 0, 0, 0, 0};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(blocks[i].type, types[i]) << i;
        EXPECT_EQ(blocks[i].flags, flags[i]) << i;
        EXPECT_EQ(blocks[i].length, lengths[i]) << i;
        EXPECT_EQ(blocks[i].address, addresses[i]) << i;
        ASSERT_NE(blocks[i].data, nullptr);
        EXPECT_GE(blocks[i].data, b.Payload());
        // Blocks point into the one payload buffer, and each block's data ends inside it.
        EXPECT_LE(blocks[i].data + blocks[i].length, b.Payload() + b.PayloadSize());
    }
    // Data starts with the load address for images.
    EXPECT_EQ(hex(blocks[1].data, 6), "00 00 10 00 40 47");
    // The payload: count, 7 block headers and their data, checksum.
    EXPECT_EQ(b.PayloadSize(), 4u + 7 * 5 + (20 + 36 + 12 + 8 + 64 + 4 + 3) + 4);

    std::vector<BirdBlock> firmware = b.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].address, 0x1000u);
    EXPECT_EQ(firmware[1].address, 0x2000u);
    // FindBlocks works on the numeric type, so the unknown type 3 is found and an absent type 9
    // gives an empty vector.
    EXPECT_EQ(b.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).size(), 1u);
    EXPECT_TRUE(b.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(9)).empty());

    // The build text "1234" is read as a decimal number, and the serial text "40F5849A" as
    // hexadecimal.
    EXPECT_EQ(b.GetBuild(), 1234u);
    EXPECT_EQ(b.GetVersion(), "2.12.5");
    EXPECT_EQ(b.GetSerialNumber(), 0x40F5849Au);
    EXPECT_EQ(b.GetModel(), "ZV-HUB");
    EXPECT_TRUE(b.ValidateSerialNumber(0x40F5849A));
    EXPECT_FALSE(b.ValidateSerialNumber(0x40F5849B));
    EXPECT_TRUE(b.HasSerialNumberBlock());
    EXPECT_EQ(b.SerialNumberAddress(), 0x1008u);
    EXPECT_EQ(b.DescriptorAddress(), 0x1010u);
    uint32_t start = 0;
    EXPECT_TRUE(b.GetStartAddress(&start));
    EXPECT_EQ(start, 0x20000400u);
}

// Each expected line is found by a substring search, so other lines and their order do not matter,
// but tabs and spacing must match exactly. The build and model texts are printed padded to 16
// characters, and the two addresses in decimal: 0x1008 is 4104 and 0x1010 is 4112.
TEST(BirdFile, LoadLogsItsWalk) {
    Fixture fx;
    const std::string path = fx.writePayload(fullBlocks());
    LogCapture log(DEBUG_BirdFile);
    BirdFile b(path.c_str());
    const std::string t = log.text();
    for (const std::string& line :
         {"BIRDFILE: Loading File [" + path + "]\n",
          std::string("BIRDFILE:\t\t File reports 7 blocks\n"),
          std::string("BIRDFILE: Bird file objects:\n"),
          std::string("BIRDFILE: \t\tType Flags Length\n"),
          std::string("BIRDFILE:\t\t 01   02   36\n"), std::string("BIRDFILE:\t\t 04   00   64\n"),
          std::string("BIRDFILE:\t\t \t[1234            ]\n"),
          std::string("BIRDFILE:\t\t \t[ZV-HUB          ]\n"),
          std::string("BIRDFILE:\t\t File checksum 12345678\n"),
          std::string("BIRDFILE: Offsets: Serial number: 4104, Descriptor: 4112\n")}) {
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n--- log:\n" << t;
    }
    // A sound package logs no "mismatch" line at all.
    EXPECT_EQ(t.find("mismatch"), std::string::npos);
}

// Leading zeros in "0001234" still give 1234, and the serial text "0x1F" gives 0x1F.
TEST(BirdFile, BuildInformationFields) {
    Fixture fx;
    BirdFile b(fx.writePayload({buildInfoBlock("0001234", "2.12.5", "0x1F", "ZV-HUB-2")}).c_str());
    EXPECT_EQ(b.GetBuild(), 1234u);
    EXPECT_EQ(b.GetVersion(), "2.12.5");
    EXPECT_EQ(b.GetSerialNumber(), 0x1Fu);
    // The version is bytes 16-30: a 16-character text loses its last one.
    BirdFile c(fx.writePayload({buildInfoBlock("12x", "123456789ABCDEFG", "", "M")}).c_str());
    // Reading the build number stops at the first non-digit, so "12x" gives 12. An empty serial
    // text gives 0.
    EXPECT_EQ(c.GetBuild(), 12u);
    EXPECT_EQ(c.GetVersion(), "123456789ABCDEF");
    EXPECT_EQ(c.GetSerialNumber(), 0u);
    // Only the first type 4 block counts.
    BirdFile d(fx.writePayload({buildInfoBlock("1", "a", "1", "FIRST"),
                                buildInfoBlock("2", "b", "2", "SECOND")})
                   .c_str());
    EXPECT_EQ(d.GetBuild(), 1u);
    EXPECT_EQ(d.GetModel(), "FIRST");
}

// Only as many characters as the given text has are compared. So a prefix, or the empty text,
// matches the stored model, while a longer text fails. Case matters and a null pointer fails.
TEST(BirdFile, ValidateModelComparesTheGivenTextsLength) {
    Fixture fx;
    BirdFile b(fx.writePayload({buildInfoBlock("1", "1.0.0", "0", "ZV-HUB")}).c_str());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(b.ValidateModel("ZV-HUB"));
    EXPECT_TRUE(b.ValidateModel("ZV-H"));  // a prefix matches
    EXPECT_TRUE(b.ValidateModel(""));
    EXPECT_FALSE(b.ValidateModel("ZV-HUB2"));  // one character more does not
    EXPECT_FALSE(b.ValidateModel("zv-hub"));
    EXPECT_FALSE(b.ValidateModel(nullptr));
    // The log prints the stored model first and the given text second.
    EXPECT_NE(log.text().find("Model matches model number ([ZV-HUB] == [ZV-H])\n"),
              std::string::npos)
        << log.text();

    // Without a build-information block, even the empty text fails, and every getter returns zero
    // or empty.
    BirdFile none(fx.writePayload({imageBlock(1, 0, Bytes(4))}).c_str());
    EXPECT_FALSE(none.ValidateModel(""));
    EXPECT_EQ(none.GetBuild(), 0u);
    EXPECT_EQ(none.GetVersion(), "");
    EXPECT_EQ(none.GetSerialNumber(), 0u);
}

TEST(BirdFile, AFileWithoutSerialBlockHasNoLocations) {
    Fixture fx;
    BirdFile b(fx.writePayload({imageBlock(1, 0x1000, Bytes(16))}).c_str());
    EXPECT_FALSE(b.HasSerialNumberBlock());
    EXPECT_EQ(b.SerialNumberAddress(), 0u);
    EXPECT_EQ(b.DescriptorAddress(), 0u);
    EXPECT_FALSE(b.FindSerialNumberOffsets());
    EXPECT_FALSE(b.ReplaceSerialNumber(0x12345678));
    // With no start-address block, GetStartAddress returns false and leaves its output as it was,
    // so start stays 7.
    uint32_t start = 7;
    EXPECT_FALSE(b.GetStartAddress(&start));
    EXPECT_EQ(start, 7u);
}

// Block pointers survive the move because the payload buffer moves with the object. The moved-from
// object is left with no blocks, no path and a null payload.
TEST(BirdFile, MovingKeepsTheBlocksValid) {
    Fixture fx;
    BirdFile a(fx.writePayload(fullBlocks()).c_str());
    const unsigned char* data = a.Blocks()[1].data;
    BirdFile b(std::move(a));
    EXPECT_EQ(b.Blocks()[1].data, data);
    EXPECT_EQ(hex(b.Blocks()[1].data, 4), "00 00 10 00");
    EXPECT_EQ(a.BlockCount(), 0u);
    EXPECT_EQ(a.Path(), "");
    EXPECT_EQ(a.Payload(), nullptr);
    BirdFile c;
    c = std::move(b);
    EXPECT_EQ(c.GetBuild(), 1234u);
    EXPECT_EQ(c.Blocks()[1].data, data);
}

// --- Header ------------------------------------------------------------------

TEST(BirdFile, VerifyFileChecksTheHeaderOnly) {
    Fixture fx;
    const Bytes payload = makePayload({imageBlock(1, 0, Bytes(4))});
    EXPECT_TRUE(BirdFile::VerifyFile(fx.write(makeBirdFile(payload)).c_str()));
    // Version 2.7 passes. Version bytes 0.1 and 1.0 both fail.
    EXPECT_TRUE(BirdFile::VerifyFile(fx.write(makeBirdFile(payload, 0x02, 0x07)).c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(fx.write(makeBirdFile(payload, 0x00, 0x01)).c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(fx.write(makeBirdFile(payload, 0x01, 0x00)).c_str()));
    // The signature comparison is case-sensitive, so "BIRD" is refused.
    const std::string badSig = fx.write(makeBirdFile(payload, 1, 1, "BIRD"));
    EXPECT_FALSE(BirdFile::VerifyFile(badSig.c_str()));
    // The header is 6 bytes long: 5 bytes fail, and exactly 6 bytes with nothing after them pass,
    // because VerifyFile reads only the header.
    EXPECT_FALSE(BirdFile::VerifyFile(fx.write(Bytes{'b', 'i', 'r', 'd', 1}).c_str()));  // 5 bytes
    EXPECT_TRUE(BirdFile::VerifyFile(fx.write(Bytes{'b', 'i', 'r', 'd', 1, 1}).c_str()));
    LogCapture log(DEBUG_BirdFile);
    // A missing file, a directory and a null path all give false. The missing file's path appears
    // in the error log.
    EXPECT_FALSE(BirdFile::VerifyFile(fx.dir.file("missing").c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(fx.dir.path().c_str()));  // a directory
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
    EXPECT_NE(log.text().find("BIRDFILE: Error - cannot open bird file: '" +
                              fx.dir.file("missing") + "'\n"),
              std::string::npos);

    // Load ignores the header and still inflates the rest.
    BirdFile b;
    // Load accepts the wrong signature and records it as 0x42495244. The complaint goes to
    // PackageProblems, not StructureProblems, so the blocks stay usable.
    EXPECT_TRUE(b.Load(badSig.c_str()));
    EXPECT_EQ(b.Signature(), 0x42495244u);
    EXPECT_EQ(b.BlockCount(), 1u);
    ASSERT_FALSE(b.PackageProblems().empty());
    EXPECT_NE(b.PackageProblems().front().find("not a BIRD header"), std::string::npos);
}

TEST(BirdFile, MissingOrShortFilesFailToLoad) {
    Fixture fx;
    LogCapture log(DEBUG_BirdFile);
    const std::string missing = fx.dir.file("missing.bird");
    // The constructor reports a failed load by throwing, with the message "Failed to load bird
    // data", where Load() returns false.
    EXPECT_THROW(BirdFile b(missing.c_str()), std::runtime_error);
    try {
        BirdFile b(missing.c_str());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
    EXPECT_NE(log.text().find("BIRDFILE: BIRD file not found [" + missing + "]\n"),
              std::string::npos);
    EXPECT_THROW(BirdFile b(fx.dir.path().c_str()), std::runtime_error);  // a directory is no file
    // Every prefix of the 6-byte header fails, including the whole header, because no compressed
    // stream follows it.
    for (size_t n = 0; n <= 6; ++n) {
        Bytes head = {'b', 'i', 'r', 'd', 1, 1};
        head.resize(n);
        BirdFile b;
        EXPECT_FALSE(b.Load(fx.write(head).c_str())) << n;
    }
}

// --- Damaged and hostile packages -----------------------------------------------

TEST(BirdFileHostile, EveryTruncationOfTheFileIsRefused) {
    // Each prefix of the file, shorter than the whole, must fail to load, leave at least one
    // structure problem, and keep no blocks.
    Fixture fx;
    const Bytes good = makeBirdFile(makePayload(fullBlocks()));
    for (size_t n = 0; n < good.size(); ++n) {
        BirdFile b;
        EXPECT_FALSE(
            b.Load(fx.write(Bytes(good.begin(), good.begin() + static_cast<long>(n))).c_str()))
            << n;
        EXPECT_FALSE(b.StructureProblems().empty()) << n;
        EXPECT_TRUE(b.Blocks().empty()) << n;
    }
}

// Here the payload itself is cut and then compressed whole, so inflation can succeed. Yet the
// structure is never sound, and every block the walk keeps must end inside the payload.
TEST(BirdFileHostile, EveryTruncationOfThePayloadStaysInBounds) {
    Fixture fx;
    const Bytes payload = makePayload(fullBlocks());
    for (size_t n = 0; n < payload.size(); ++n) {
        BirdFile b;
        const std::string path =
            fx.write(makeBirdFile(Bytes(payload.begin(), payload.begin() + static_cast<long>(n))));
        b.Load(path.c_str());
        EXPECT_FALSE(b.StructureOk()) << n;
        EXPECT_FALSE(b.PackageProblems().empty()) << n;
        for (const BirdBlock& block : b.Blocks())
            EXPECT_LE(block.data + block.length, b.Payload() + b.PayloadSize()) << n;
        // Every operation keeps to what was parsed.
        b.ReplaceSerialNumber(0x40F5849A);
        const unsigned key[4] = {1, 2, 3, 4};
        b.DecodeFirmwareBlocks(key);
        b.ReplaceVectorChecksum();
        unsigned char pat[] = {0x40, 0x47};
        b.ValidateData(pat, 2);
        b.GetBuild();
        b.GetVersion();
        b.GetModel();
    }
}

TEST(BirdFileHostile, NotAZlibStream) {
    Fixture fx;
    Bytes file = {'b', 'i', 'r', 'd', 1, 1};
    // Bytes i*37 after a valid header do not form a zlib stream. The log shows zlib's Z_DATA_ERROR
    // (-3), and no payload is kept.
    for (int i = 0; i < 100; ++i) file.push_back(static_cast<uint8_t>(i * 37));
    LogCapture log(DEBUG_BirdFile);
    BirdFile b;
    EXPECT_FALSE(b.Load(fx.write(file).c_str()));
    EXPECT_NE(log.text().find("BIRDFILE: Error (-3) decompressing bird file.\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(b.PayloadSize(), 0u);
}

TEST(BirdFileHostile, APayloadOverEightTimesItsCompressedSizeIsRefused) {
    Fixture fx;
    // One MiB of zeros compresses about a thousand to one.
    const Bytes payload = makePayload({imageBlock(1, 0, Bytes(1 << 20, 0))});
    LogCapture log(DEBUG_BirdFile);
    BirdFile b;
    EXPECT_FALSE(b.Load(fx.write(makeBirdFile(payload)).c_str()));
    // Inflation ends with zlib's Z_BUF_ERROR (-5), the result when the output room runs out. No
    // payload is kept, and the constructor throws.
    EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"),
              std::string::npos);
    EXPECT_EQ(b.PayloadSize(), 0u);
    EXPECT_THROW(BirdFile c(fx.write(makeBirdFile(payload)).c_str()), std::runtime_error);
}

TEST(BirdFileHostile, AZlibBombIsRefusedWithoutInflatingIt) {
    Fixture fx;
    // 256 MiB of zeros, deflated in slices so the test never holds them.
    z_stream zs{};
    // Level 1 deflates quickly. Each 1 MiB slice is drained in 64 KiB chunks for as long as
    // deflate fills the output completely. Z_FINISH on the last slice ends the stream.
    ASSERT_EQ(deflateInit(&zs, 1), Z_OK);
    Bytes zeros(1 << 20, 0), out(1 << 16), compressed;
    for (int slice = 0; slice < 256; ++slice) {
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(zeros.size());
        int flush = slice == 255 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            compressed.insert(compressed.end(), out.data(),
                              out.data() + (out.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    // The header is written by hand, since the compressed zeros alone are the whole test.
    Bytes file = {'b', 'i', 'r', 'd', 1, 1};
    file.insert(file.end(), compressed.begin(), compressed.end());
    BirdFile b;
    EXPECT_FALSE(b.Load(fx.write(file).c_str()));
    EXPECT_EQ(b.PayloadSize(), 0u);
}

TEST(BirdFileHostile, APayloadOverTheSizeLimitIsRefusedEvenWithinTheRatio) {
    Fixture fx;
    // 65 MiB of four-bit noise: compresses about two to one, well inside the
    // format's 8:1, but past bird::kMaxPayloadSize.
    const size_t imageSize = bird::kMaxPayloadSize + (1u << 20);
    // The payload is built by hand: count 1, a type 1 block whose length is imageSize + 4, a zero
    // address, the noise bytes, and a zero checksum. EncodePayload refuses anything over
    // kMaxPayloadSize, as the writer tests show, so makePayload cannot be used.
    Bytes payload;
    payload.reserve(imageSize + 64);
    appendU32be(payload, 1);
    payload.push_back(1);
    appendU32be(payload, static_cast<uint32_t>(imageSize + 4));
    appendU32be(payload, 0);
    uint32_t x = 12345;
    size_t at = payload.size();
    payload.resize(at + imageSize);
    uint8_t* out = payload.data() + at;
    for (size_t i = 0; i < imageSize; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top four bits of a linear congruential generator give values 0 to 15, about half a
        // byte of entropy each. So the data compresses near 2:1.
        out[i] = static_cast<uint8_t>(x >> 28);
    }
    appendU32be(payload, 0);
    Bytes file = {'b', 'i', 'r', 'd', 1, 1};
    Bytes z = zlibCompress(payload, 1);
    // This keeps the ratio under 8:1, so only the size limit can refuse the file.
    ASSERT_LT(payload.size(), 8 * z.size());
    file.insert(file.end(), z.begin(), z.end());
    // Frees the 65 MiB before loading, which lowers peak memory.
    Bytes().swap(payload);
    LogCapture log(DEBUG_BirdFile);
    BirdFile b;
    EXPECT_FALSE(b.Load(fx.write(file).c_str()));
    EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file.\n"),
              std::string::npos);
    ASSERT_FALSE(b.StructureProblems().empty());
    // The size limit's problem text names "64 MiB".
    EXPECT_NE(b.StructureProblems().front().find("64 MiB"), std::string::npos);
}

TEST(BirdFileHostile, DeclaredCountThreeWithTwoBlocksLoadsTwo) {
    Fixture fx;
    LogCapture log(DEBUG_BirdFile);
    BirdFile b;
    EXPECT_TRUE(
        b.Load(fx.writePayload({imageBlock(1, 0, Bytes(4)), buildInfoBlock("1", "1", "1", "M")}, 3)
                   .c_str()));
    // Load still succeeds. It keeps the two real blocks and the declared 3, flags the structure,
    // and logs both numbers.
    EXPECT_EQ(b.BlockCount(), 2u);
    EXPECT_EQ(b.ReportedBlockCount(), 3u);
    EXPECT_FALSE(b.StructureOk());
    EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"),
              std::string::npos);
    EXPECT_EQ(b.GetBuild(), 1u);  // the blocks read stay usable
}

TEST(BirdFileHostile, AHugeDeclaredCountAllocatesNothingForIt) {
    Fixture fx;
    BirdFile b;
    EXPECT_TRUE(b.Load(fx.writePayload({imageBlock(1, 0, Bytes(4))}, 0xFFFFFFFF).c_str()));
    // The walk stops at the checksum, so a declared count of 0xFFFFFFFF still yields one block.
    EXPECT_EQ(b.BlockCount(), 1u);
    EXPECT_EQ(b.ReportedBlockCount(), 0xFFFFFFFFu);
    EXPECT_FALSE(b.StructureOk());
}

TEST(BirdFileHostile, ALyingBlockLengthEndsTheWalk) {
    Fixture fx;
    // The liar's header is followed by 16 data bytes and the 4-byte checksum, 20 bytes in all. So
    // 17 reaches one byte into the checksum, 20 would swallow all of it, and the two large values
    // run far past the end. In every case the walk keeps only the loader.
    for (uint32_t lie : {0xFFFFFFFFu, 0x80000000u, 17u /* 1 byte into the checksum */, 20u}) {
        RawBlock liar = imageBlock(1, 0x1000, Bytes(12));  // 16 data bytes
        liar.lieLength = true;
        liar.length = lie;
        LogCapture log(DEBUG_BirdFile);
        BirdFile b;
        EXPECT_TRUE(b.Load(fx.writePayload({imageBlock(0, 0x20000000, Bytes(8)), liar}).c_str()))
            << lie;
        ASSERT_EQ(b.BlockCount(), 1u) << lie;
        EXPECT_EQ(b.Blocks()[0].type, 0);
        EXPECT_FALSE(b.StructureOk());
        EXPECT_NE(log.text().find("BIRDFILE: Block parsing mismatch in data size. ("),
                  std::string::npos)
            << log.text();
    }
}

TEST(BirdFileHostile, ABlockHeaderCutByTheChecksumEndsTheWalk) {
    Fixture fx;
    // Two stray bytes between the last block and the checksum.
    Bytes payload = makePayload({imageBlock(1, 0, Bytes(4))});
    // Two bytes cannot hold a 5-byte block header, so the walk stops after the first block.
    payload.insert(payload.end() - 4, {0x01, 0x00});
    BirdFile b;
    EXPECT_TRUE(b.Load(fx.write(makeBirdFile(payload)).c_str()));
    EXPECT_EQ(b.BlockCount(), 1u);
    EXPECT_FALSE(b.StructureOk());
}

TEST(BirdFileHostile, BytesAfterTheChecksumAreAMismatch) {
    Fixture fx;
    Bytes payload = makePayload({imageBlock(1, 0, Bytes(4))});
    payload.insert(payload.end(), {0xAA, 0xBB, 0xCC});
    LogCapture log(DEBUG_BirdFile);
    BirdFile b;
    EXPECT_TRUE(b.Load(fx.write(makeBirdFile(payload)).c_str()));
    EXPECT_EQ(b.BlockCount(), 1u);
    EXPECT_FALSE(b.StructureOk());
    // Load still succeeds, but the three extra bytes are logged as remaining data.
    EXPECT_NE(
        log.text().find("BIRDFILE: Block parsing mismatch in data size. (3 bytes remaining)\n"),
        std::string::npos)
        << log.text();
}

TEST(BirdFileHostile, AnImageBlockTooShortForItsAddressEndsTheWalk) {
    Fixture fx;
    // An image block needs 4 data bytes for its address. A type 0 or 1 block with 0 to 3 bytes
    // ends the walk, so only the first loader survives.
    for (uint8_t type : {0, 1}) {
        for (size_t length = 0; length < 4; ++length) {
            BirdFile b;
            EXPECT_TRUE(b.Load(
                fx.writePayload({imageBlock(0, 0x100, Bytes(4, 0x11)),
                                 RawBlock{type, Bytes(length, 0x22)}, imageBlock(1, 0, Bytes(4))})
                    .c_str()));
            ASSERT_EQ(b.BlockCount(), 1u) << int(type) << " " << length;
            EXPECT_FALSE(b.StructureOk());
            const unsigned key[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
            EXPECT_TRUE(b.DecodeFirmwareBlocks(key));  // nothing to do, nothing touched
            // The loader's address 0x100 and its 0x11 bytes are unchanged after decoding.
            EXPECT_EQ(hex(b.Blocks()[0].data, 8), "00 00 01 00 11 11 11 11");
        }
    }
}

TEST(BirdFileHostile, AShortBuildInformationBlockCountsAsAbsent) {
    Fixture fx;
    // Every length here is below the 64 bytes a build-information block holds (kBuildInfoSize), so
    // every getter treats the block as missing.
    for (size_t length : {0u, 1u, 16u, 40u, 63u}) {
        RawBlock info = buildInfoBlock("1234", "2.12.5", "40F5849A", "ZV-HUB");
        info.data.resize(length);
        // Last block, right before the checksum: a read past its end would
        // run off the payload.
        BirdFile b;
        EXPECT_TRUE(b.Load(fx.writePayload({imageBlock(1, 0, Bytes(4)), info}).c_str()));
        ASSERT_EQ(b.BlockCount(), 2u);
        EXPECT_EQ(b.GetBuild(), 0u) << length;
        EXPECT_EQ(b.GetVersion(), "") << length;
        EXPECT_EQ(b.GetSerialNumber(), 0u) << length;
        EXPECT_EQ(b.GetModel(), "") << length;
        EXPECT_FALSE(b.ValidateModel("")) << length;
        EXPECT_FALSE(b.StructureOk());
        EXPECT_FALSE(b.PackageProblems().empty());
    }
}

TEST(BirdFileHostile, AShortSerialNumberBlockGivesNoLocations) {
    Fixture fx;
    // Lengths below 8 bytes. The block still exists, so HasSerialNumberBlock is true, but no
    // locations are read, and the image at 0x1008 keeps its 0xEE bytes.
    for (size_t length : {0u, 4u, 7u}) {
        RawBlock serial = serialBlock(0x1008, 0x1010);
        serial.data.resize(length);
        BirdFile b;
        EXPECT_TRUE(
            b.Load(fx.writePayload({imageBlock(1, 0x1000, Bytes(64, 0xEE)), serial}).c_str()));
        EXPECT_TRUE(b.HasSerialNumberBlock()) << length;
        EXPECT_FALSE(b.FindSerialNumberOffsets()) << length;
        EXPECT_EQ(b.SerialNumberAddress(), 0u);
        EXPECT_EQ(b.DescriptorAddress(), 0u);
        EXPECT_FALSE(b.ReplaceSerialNumber(0x40F5849A));
        // The + 4 skips the address, and the + 8 is 0x1008's offset from the image start at
        // 0x1000.
        EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 8, 4), "EE EE EE EE");
        EXPECT_FALSE(b.StructureOk());
    }
}

TEST(BirdFileHostile, AShortStartAddressBlockIsIgnored) {
    Fixture fx;
    BirdFile b;
    EXPECT_TRUE(
        b.Load(fx.writePayload({imageBlock(0, 0, Bytes(4)), RawBlock{5, Bytes{1, 2}}}).c_str()));
    // A 2-byte start block counts as absent, so the call returns false even with a null output.
    EXPECT_FALSE(b.GetStartAddress(nullptr));
    EXPECT_FALSE(b.StructureOk());
}

TEST(BirdFileHostile, ScanBlocksOnShortPayloads) {
    // Four payloads: empty; 2 bytes; a count of 0 with no checksum; and a count of 1 followed by
    // only 3 bytes, too few for a block header. All four fail and keep no blocks.
    const std::vector<Bytes> payloads = {{}, {0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}};
    for (const Bytes& p : payloads) {
        ExactBuffer buf(p);
        BirdFile b;
        EXPECT_FALSE(b.ScanBlocks(buf.data.get(), static_cast<unsigned>(buf.size))) << p.size();
        EXPECT_EQ(b.BlockCount(), 0u);
        EXPECT_FALSE(b.StructureOk());
    }
    // Count 0 and a checksum: a sound, empty payload (but no usable package).
    ExactBuffer empty(Bytes{0, 0, 0, 0, 1, 2, 3, 4});
    BirdFile b;
    // A count of 0 followed by a checksum read big-endian as 0x01020304.
    EXPECT_TRUE(b.ScanBlocks(empty.data.get(), 8));
    EXPECT_EQ(b.Checksum(), 0x01020304u);
    EXPECT_TRUE(b.StructureOk());
    EXPECT_EQ(b.PackageProblems().size(), 3u);  // no header, no build information, no image
}

TEST(BirdFileHostile, AFloodOfEmptyBlocksIsCut) {
    // Each empty type 3 block takes 5 bytes. The scan keeps exactly kMaxBlocks of them and returns
    // false.
    std::vector<RawBlock> many(bird::kMaxBlocks + 10, RawBlock{3, {}});
    ExactBuffer buf(makePayload(many));
    BirdFile b;
    EXPECT_FALSE(b.ScanBlocks(buf.data.get(), static_cast<unsigned>(buf.size)));
    EXPECT_EQ(b.BlockCount(), bird::kMaxBlocks);
}

TEST(BirdFileHostile, RandomDamageNeverReadsOutsideThePayload) {
    const Bytes good = makePayload(fullBlocks());
    // The seed is fixed so a failure repeats. Each round overwrites 1 to 4 random bytes, and one
    // round in four also cuts the payload to a random length below its size, possibly to zero.
    std::mt19937 rng(20261211);
    for (int round = 0; round < 3000; ++round) {
        Bytes p = good;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) p[rng() % p.size()] = static_cast<uint8_t>(rng());
        if (rng() % 4 == 0) p.resize(rng() % p.size());
        ExactBuffer buf(p);
        BirdFile b;
        b.ScanBlocks(buf.data.get(), static_cast<unsigned>(buf.size));
        b.FindSerialNumberOffsets();
        for (const BirdBlock& block : b.Blocks()) {
            // Blocks are checked against the exact-size buffer, so a block reaching past the
            // payload fails here, even before AddressSanitizer sees it.
            ASSERT_GE(block.data, buf.data.get());
            ASSERT_LE(block.data + block.length, buf.data.get() + buf.size);
        }
        b.GetBuild();
        b.GetVersion();
        b.GetSerialNumber();
        b.ValidateModel("ZV");
        b.GetStartAddress(nullptr);
        b.ReplaceSerialNumber(0x40F5849A);
        const unsigned key[4] = {1, 2, 3, 4};
        b.DecodeFirmwareBlocks(key);
        b.ReplaceVectorChecksum();
        unsigned char pat[] = {0x47};
        b.ValidateData(pat, 1);
    }
}

// --- Serial-number patching ----------------------------------------------------

TEST(BirdFilePatch, WritesTheSerialWordAndTheDescriptorText) {
    Fixture fx;
    // Firmware at 0x1000 with a 64-byte image of 0xEE; the serial number 8
    // bytes in, the descriptor text 32 bytes in.
    BirdFile b(
        fx.writePayload({imageBlock(0, 0x1000, Bytes(64, 0x11)),
                         imageBlock(1, 0x1000, Bytes(64, 0xEE)), serialBlock(0x1008, 0x1020)})
            .c_str());
    LogCapture log(DEBUG_BirdFile);
    // The number is written little-endian at the serial address, and its eight hex digits, as
    // 16-bit characters, at the descriptor address.
    EXPECT_TRUE(b.ReplaceSerialNumber(0x40F5849A));
    // Image bytes start after the 4-byte address. The serial address 0x1008 is image offset 8 and
    // the descriptor 0x1020 is offset 32.
    const unsigned char* image = b.Blocks()[1].data + 4;
    EXPECT_EQ(hex(image, 16),
              "EE EE EE EE EE EE EE EE 9A 84 F5 40 EE EE EE EE");  // little-endian word
    // "40F5849A" in the low bytes of 16-bit characters; the bytes between stay.
    EXPECT_EQ(hex(image + 32, 16), "34 EE 30 EE 46 EE 35 EE 38 EE 34 EE 39 EE 41 EE");
    EXPECT_EQ(hex(image + 48, 16), "EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE");
    EXPECT_NE(log.text().find("BIRDFILE: updating serial number from EEEEEEEE ==> 40F5849A\n"),
              std::string::npos);
    // Loader blocks are never patched.
    EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 8, 4), "11 11 11 11");

    // Again with another number: the old one is read from the image.
    LogCapture again(DEBUG_BirdFile);
    // 0xABCD becomes the text "0000ABCD": always eight uppercase digits, with leading zeros kept.
    EXPECT_TRUE(b.ReplaceSerialNumber(0xABCD));
    EXPECT_EQ(hex(image + 8, 4), "CD AB 00 00");
    EXPECT_EQ(hex(image + 32, 16), "30 EE 30 EE 30 EE 30 EE 41 EE 42 EE 43 EE 44 EE");
    EXPECT_NE(again.text().find("from 40F5849A ==> 0000ABCD\n"), std::string::npos);
}

TEST(BirdFilePatch, LocationsMustLieWhollyInsideTheImage) {
    Fixture fx;
    // Image of 64 bytes at 0x1000 covers 0x1000 up to 0x1040.
    auto load = [&](uint32_t s, uint32_t d) {
        return BirdFile(
            fx.writePayload({imageBlock(1, 0x1000, Bytes(64, 0xEE)), serialBlock(s, d)}).c_str());
    };
    {
        BirdFile b = load(0x103C, 0);  // the last word that fits
        EXPECT_TRUE(b.ReplaceSerialNumber(0x01020304));
        EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 60, 4), "04 03 02 01");
    }
    {
        BirdFile b = load(0x103D, 0);  // one byte over: nothing written, still true
        EXPECT_TRUE(b.ReplaceSerialNumber(0x01020304));
        EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 56, 8), "EE EE EE EE EE EE EE EE");
    }
    {
        BirdFile b = load(0x0FFF, 0);  // below the image
        EXPECT_TRUE(b.ReplaceSerialNumber(0x01020304));
        EXPECT_EQ(hex(b.Blocks()[0].data + 4, 4), "EE EE EE EE");
    }
    {
        BirdFile b = load(0, 0x1030);  // the last descriptor that fits
        EXPECT_TRUE(b.ReplaceSerialNumber(0x01020304));
        // 0x01020304 as the text "01020304", each character in the low byte of a 16-bit unit.
        EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 48, 16),
                  "30 EE 31 EE 30 EE 32 EE 30 EE 33 EE 30 EE 34 EE");
    }
    {
        BirdFile b = load(0, 0x1031);  // only a descriptor, outside: false
        // The result is true when the serial address is set, or when a descriptor was written.
        // Here there is neither.
        EXPECT_FALSE(b.ReplaceSerialNumber(0x01020304));
    }
    {
        BirdFile b = load(0, 0);
        EXPECT_FALSE(b.ReplaceSerialNumber(0x01020304));
    }
}

TEST(BirdFilePatch, AddressesNearTheTopOfMemoryDoNotWrapAround) {
    Fixture fx;
    // The image covers 0xFFFFFF00 up to 0xFFFFFFF0. S + 4 and D + 16 pass
    // 2^32: in 32-bit arithmetic they would wrap to small numbers, "fit", and
    // be written past the image into the block after it.
    BirdFile b(fx.writePayload({imageBlock(1, 0xFFFFFF00, Bytes(0xF0, 0xEE)),
                                RawBlock{3, Bytes(64, 0x77)}, serialBlock(0xFFFFFFFE, 0xFFFFFFF8)})
                   .c_str());
    EXPECT_TRUE(b.ReplaceSerialNumber(0x40F5849A));  // S is set, so true; nothing fits
    EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 0xE0, 16),
              "EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE EE");
    // The type 3 block after the image keeps all its 0x77 bytes.
    EXPECT_EQ(hex(b.Blocks()[1].data, 64), hex(Bytes(64, 0x77).data(), 64));
}

TEST(BirdFilePatch, EveryFirmwareBlockThatCoversTheAddressIsPatched) {
    Fixture fx;
    BirdFile b(fx.writePayload({imageBlock(1, 0x1000, Bytes(16, 0xEE)),
                                imageBlock(1, 0x2000, Bytes(16, 0xEE)),
                                imageBlock(1, 0x1000, Bytes(16, 0xEE)), serialBlock(0x1004, 0)})
                   .c_str());
    EXPECT_TRUE(b.ReplaceSerialNumber(0x11223344));
    // Blocks 0 and 2 both cover 0x1004 and are patched, while the block at 0x2000 is not. The
    // offset 8 is 4 address bytes plus 4.
    EXPECT_EQ(hex(b.Blocks()[0].data + 8, 4), "44 33 22 11");
    EXPECT_EQ(hex(b.Blocks()[1].data + 8, 4), "EE EE EE EE");
    EXPECT_EQ(hex(b.Blocks()[2].data + 8, 4), "44 33 22 11");
}

// --- Descrambling ----------------------------------------------------------------

TEST(BirdFileDecode, KnownVectorsWorkedOutByHand) {
    Fixture fx;
    // Key words 01020304 05060708 090A0B0C 0D0E0F10 give the key bytes 01..10.
    // With stored bytes all zero, plain[i] = key[i mod 16] ^ plain[i-1]:
    //   01, 02^01=03, 03^03=00, 04^00=04, 05^04=01, 06^01=07, 07^07=00,
    //   08^00=08, 09^08=01, 0A^01=0B, 0B^0B=00, 0C^00=0C, 0D^0C=01,
    //   0E^01=0F, 0F^0F=00, 10^00=10, then the key wraps: 01^10=11, 02^11=13.
    // The second firmware block starts over (index 0, previous 0): 01, 03.
    BirdFile b(
        fx.writePayload({imageBlock(1, 0x1000, Bytes(18, 0)), imageBlock(0, 0x0, Bytes(4, 0)),
                         imageBlock(1, 0x2000, Bytes(2, 0))})
            .c_str());
    const unsigned key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    EXPECT_TRUE(b.DecodeFirmwareBlocks(key));
    EXPECT_EQ(hex(b.Blocks()[0].data, 4), "00 00 10 00");  // the address is not descrambled
    EXPECT_EQ(hex(b.Blocks()[0].data + 4, 18),
              "01 03 00 04 01 07 00 08 01 0B 00 0C 01 0F 00 10 11 13");
    EXPECT_EQ(hex(b.Blocks()[1].data + 4, 4), "00 00 00 00");  // loaders are left alone
    EXPECT_EQ(hex(b.Blocks()[2].data + 4, 2), "01 03");
}

TEST(BirdFileDecode, KeyBytesAreTakenMostSignificantFirst) {
    Fixture fx;
    // Key A0 B0 C0 D0 00...; stored FF 0F F0 AA 55:
    //   FF^A0^00=5F, 0F^B0^5F=E0, F0^C0^E0=D0, AA^D0^D0=AA, 55^00^AA=FF.
    BirdFile b(fx.writePayload({imageBlock(1, 0, Bytes{0xFF, 0x0F, 0xF0, 0xAA, 0x55})}).c_str());
    const unsigned key[4] = {0xA0B0C0D0, 0, 0, 0};
    EXPECT_TRUE(b.DecodeFirmwareBlocks(key));
    EXPECT_EQ(hex(b.Blocks()[0].data + 4, 5), "5F E0 D0 AA FF");
}

// The stored bytes are built by the forward rule written here, with key bytes taken most
// significant first. One decode recovers the plain bytes. A second decode does not return to the
// stored bytes, and a null key returns false.
TEST(BirdFileDecode, InvertsTheScramblingAndIsNotItsOwnInverse) {
    Fixture fx;
    const unsigned keyWords[4] = {0xDEADBEEF, 0x01234567, 0x89ABCDEF, 0x0F1E2D3C};
    uint8_t key[16];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            key[4 * w + i] = static_cast<uint8_t>(keyWords[w] >> (24 - 8 * i));
    const Bytes plain = pattern(100, 3);
    // stored = plain XOR key[index] XOR previous plain byte
    Bytes stored(plain.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        stored[i] = static_cast<uint8_t>(plain[i] ^ key[i % 16] ^ previous);
        previous = plain[i];
    }
    BirdFile b(fx.writePayload({imageBlock(1, 0x8000, stored)}).c_str());
    b.DecodeFirmwareBlocks(keyWords);
    EXPECT_EQ(hex(b.Blocks()[0].data + 4, plain.size()), hex(plain.data(), plain.size()));
    b.DecodeFirmwareBlocks(keyWords);
    EXPECT_NE(hex(b.Blocks()[0].data + 4, plain.size()), hex(stored.data(), stored.size()));
    EXPECT_FALSE(b.DecodeFirmwareBlocks(nullptr));
}

// --- Vector checksum, data search, dump ---------------------------------------------

TEST(BirdFileVectors, ChecksumWordIsTheNegatedSum) {
    Fixture fx;
    // Words 0-7 (little-endian): 20001000 00000101 00000201 00000301 00000401
    // DEADBEEF 00000601 00000000. Sum of words 0-4 and 6: 20002005; its
    // negation: DFFFDFFB.
    Bytes image;
    for (uint32_t w : {0x20001000u, 0x101u, 0x201u, 0x301u, 0x401u, 0xDEADBEEFu, 0x601u, 0u})
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(w >> (8 * i)));
    // Only the first block is a firmware image at address 0 with room for word 7. The block at
    // 0x4000 is skipped, and the 28-byte block at 0 lacks bytes 28 to 31.
    BirdFile b(fx.writePayload({imageBlock(1, 0, image), imageBlock(1, 0x4000, image),
                                imageBlock(1, 0, Bytes(28, 1))})
                   .c_str());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(b.ReplaceVectorChecksum());
    // The old value, 0, is read from word 7 before it is replaced.
    EXPECT_EQ(hex(b.Blocks()[0].data + 4 + 28, 4), "FB DF FF DF");
    EXPECT_EQ(hex(b.Blocks()[1].data + 4 + 28, 4), "00 00 00 00");  // not at address 0
    EXPECT_NE(log.text().find("BIRDFILE: updating vector checksum from 00000000 ==> DFFFDFFB\n"),
              std::string::npos);
}

// The search covers firmware blocks only: the loader also holds CA FE but is not reported. Offsets
// 14 and 34 are image offsets 10 and 30 plus the 4 address bytes. A pattern longer than every
// block fails, and so does a null pattern.
TEST(BirdFileVectors, ValidateDataSearchesFirmwareData) {
    Fixture fx;
    Bytes image(40, 0);
    image[10] = 0xCA;
    image[11] = 0xFE;
    image[30] = 0xCA;
    image[31] = 0xFE;
    const std::string path =
        fx.writePayload({imageBlock(0, 0, Bytes{0xCA, 0xFE}), imageBlock(1, 0x100, image)});
    BirdFile b(path.c_str());
    LogCapture log(DEBUG_BirdFile);
    unsigned char cafe[] = {0xCA, 0xFE};
    EXPECT_TRUE(b.ValidateData(cafe, 2));
    // Positions count from the block's first data byte, the address included.
    EXPECT_EQ(log.text(), "BIRDFILE: looking for data pattern in [" + path +
                              "]\nFound data at 14\nFound data at 34\n\n");
    unsigned char none[] = {0xBE, 0xEF};
    EXPECT_FALSE(b.ValidateData(none, 2));
    Bytes longer(100, 0);
    EXPECT_FALSE(b.ValidateData(longer.data(), 100));
    EXPECT_FALSE(b.ValidateData(nullptr, 0));
}

// Rows hold 50 bytes, with a decimal six-digit offset, hex pairs, then the printable characters.
// 0x01 shows as a blank, as in "AB ~". The second row starts at 000050, and the last row ends with
// a newline rather than "\r\n".
TEST(BirdFileVectors, DumpBlocksPrintsHexAndText) {
    Fixture fx;
    Bytes data(51, 'a');
    const std::string path =
        fx.writePayload({RawBlock{5, Bytes{0x41, 0x42, 0x01, 0x7E}}, RawBlock{3, data}});
    BirdFile b(path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(b.DumpBlocks(BirdFile::BLOCK_START_ADDRESS));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "BIRDFILE: BLOCK DUMP [" + path + "]\n \r\n000000: 41 42 01 7E  AB ~\n\n");
    testing::internal::CaptureStdout();
    b.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(3));
    std::string out = testing::internal::GetCapturedStdout();
    std::string row;
    for (int i = 0; i < 50; ++i) row += "61 ";
    EXPECT_EQ(out, "BIRDFILE: BLOCK DUMP [" + path + "]\n \r\n000000: " + row + " " +
                       std::string(50, 'a') + "\r\n000050: 61  a\n\n");
}

// --- Writer and parser ------------------------------------------------------------

namespace {

// Loads what the writer made and checks it against the blocks it was given.
void expectReadsBack(const std::vector<bird::Block>& written, uint16_t version,
                     BirdFile* loaded = nullptr) {
    // Encodes a whole package and loads it from memory. It then compares the header, payload size,
    // checksum, block count, and each block's type, flags and data. An image's address must equal
    // its first 4 data bytes read big-endian, and every other block's address must be 0. On
    // success it moves the loaded file out if asked.
    bird::EncodedPackage package;
    ASSERT_EQ(bird::EncodePackage(written, version, &package), bird::EncodeStatus::Ok);
    // The bound is kMaxInflateRatio times the compressed stream, which is the package less its
    // 6-byte header.
    ASSERT_LE(package.payloadSize, bird::kMaxInflateRatio * (package.bytes.size() - 6));

    BirdFile b;
    ASSERT_TRUE(b.LoadImage(package.bytes.data(), package.bytes.size()));
    EXPECT_TRUE(b.StructureOk()) << b.StructureProblems().front();
    EXPECT_EQ(b.Signature(), bird::kSignature);
    EXPECT_EQ(b.Version(), version);
    EXPECT_EQ(b.PayloadSize(), package.payloadSize);
    EXPECT_EQ(b.PayloadSize(), bird::PayloadSize(written));
    // The checksum covers the whole payload except its own last 4 bytes.
    EXPECT_EQ(b.Checksum(), bird::PayloadChecksum(b.Payload(), b.PayloadSize() - 4));
    EXPECT_EQ(b.ReportedBlockCount(), written.size());
    ASSERT_EQ(b.BlockCount(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        const BirdBlock& got = b.Blocks()[i];
        const bird::Block& want = written[i];
        EXPECT_EQ(got.type, want.type) << i;
        EXPECT_EQ(got.flags, want.flags) << i;
        ASSERT_EQ(got.length, want.data.size()) << i;
        EXPECT_EQ(hex(got.data, got.length), hex(want.data.data(), want.data.size())) << i;
        if (bird::IsImageType(want.type)) {
            zv::ByteReader r(want.data.data(), want.data.size());
            EXPECT_EQ(got.address, r.u32be()) << i;
        } else {
            EXPECT_EQ(got.address, 0u) << i;
        }
    }
    if (loaded) *loaded = std::move(b);
}

}  // namespace

TEST(BirdWriter, PayloadBytesAsTheFormatLaysThemOut) {
    // Worked out by hand: count 3; firmware with flags 3 (0x61), 6 bytes of
    // address and image; an empty type 9 block with flags 7 (0xE9); a start
    // address; the CRC-32 of the 29 bytes before it.
    std::vector<bird::Block> blocks = {
        bird::ImageBlock(bird::BLOCK_FIRMWARE, 0x1000, Bytes{0xAA, 0xBB}, 3), bird::Block{9, 7, {}},
        bird::StartAddressBlock(0x20000400)};
    Bytes payload;
    ASSERT_TRUE(bird::EncodePayload(blocks, &payload));
    // Each block is a type/flags byte, a 4-byte big-endian length and its data. 0x61 is (3 << 5) |
    // 1, and 0xE9 is (7 << 5) | 9. The bytes before the checksum add up to 4 + 11 + 5 + 9 = 29.
    EXPECT_EQ(hex(payload.data(), payload.size()),
              "00 00 00 03 "
              "61 00 00 00 06 00 00 10 00 AA BB "
              "E9 00 00 00 00 "
              "05 00 00 00 04 20 00 04 00 "
              "B6 01 F9 24");
    EXPECT_EQ(bird::PayloadSize(blocks), payload.size());

    // The header is the 4 signature bytes, then the version's high byte and low byte.
    EXPECT_EQ(hex(bird::EncodeHeader({bird::kSignature, bird::kFormatVersion}).data(), 6),
              "62 69 72 64 01 01");
    // The package is the header and one zlib stream of the payload.
    bird::EncodedPackage package;
    ASSERT_EQ(bird::EncodePackage(blocks, 0x0203, &package), bird::EncodeStatus::Ok);
    EXPECT_EQ(package.compression, bird::Compression::Best);
    ASSERT_GT(package.bytes.size(), 6u);
    EXPECT_EQ(hex(package.bytes.data(), 6), "62 69 72 64 02 03");
    // Room for 16 extra bytes, so a stream longer than the payload still inflates and then fails
    // the comparison.
    Bytes inflated(payload.size() + 16);
    uLongf length = inflated.size();
    ASSERT_EQ(
        uncompress(inflated.data(), &length, package.bytes.data() + 6, package.bytes.size() - 6),
        Z_OK);
    inflated.resize(length);
    EXPECT_EQ(inflated, payload);
}

TEST(BirdWriter, TypedBlocksAsTheirReadersExpectThem) {
    BirdFile b;
    ASSERT_NO_FATAL_FAILURE(
        expectReadsBack({bird::ImageBlock(bird::BLOCK_LOADER, 0x20000000, pattern(100, 1)),
                         bird::ImageBlock(bird::BLOCK_FIRMWARE, 0x1000, pattern(3000, 2), 3),
                         bird::SerialNumberBlock(0x1008, 0x1100, 5),
                         bird::BuildInfoBlock("1234", "2.12.5", "40F5849A", "ZV-HUB", 6),
                         bird::StartAddressBlock(0x20000400, 1)},
                        bird::kFormatVersion, &b));
    EXPECT_TRUE(b.PackageProblems().empty());
    EXPECT_EQ(b.GetBuild(), 1234u);
    EXPECT_EQ(b.GetVersion(), "2.12.5");
    EXPECT_EQ(b.GetSerialNumber(), 0x40F5849Au);
    EXPECT_EQ(b.GetModel(), "ZV-HUB");
    EXPECT_TRUE(b.ValidateModel("ZV-HUB"));
    EXPECT_TRUE(b.HasSerialNumberBlock());
    EXPECT_EQ(b.SerialNumberAddress(), 0x1008u);
    EXPECT_EQ(b.DescriptorAddress(), 0x1100u);
    uint32_t start = 0;
    EXPECT_TRUE(b.GetStartAddress(&start));
    EXPECT_EQ(start, 0x20000400u);
    EXPECT_EQ(b.FindBlocks(BirdFile::BLOCK_LOADER)[0].address, 0x20000000u);
    EXPECT_EQ(b.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].address, 0x1000u);

    // Build-information texts are blank padded and cut at 16 characters.
    const bird::Block info = bird::BuildInfoBlock("7", "", "0123456789ABCDEFG", "M");
    ASSERT_EQ(info.data.size(), bird::kBuildInfoSize);
    EXPECT_EQ(std::string(info.data.begin(), info.data.end()),
              "7               " + std::string(16, ' ') + "0123456789ABCDEF" + "M               ");
}

TEST(BirdWriter, EveryTypeAndFlagsAndEmptyBlocksReadBack) {
    // Types 0-31, each with flags cycling through 0-7; every other block of a
    // type without a reader is empty, images carry only their address.
    std::vector<bird::Block> blocks;
    // Image types get two blocks each: one holding only the address 0xFFFFFFFF - type, and one
    // with type + 5 bytes and flags 7 - flags. The loop after this adds one empty type 3 block for
    // each flags value.
    for (uint8_t type = 0; type <= bird::kMaxType; ++type) {
        const uint8_t flags = static_cast<uint8_t>(type % 8);
        if (bird::IsImageType(type)) {
            blocks.push_back(bird::ImageBlock(static_cast<bird::BlockType>(type), 0xFFFFFFFF - type,
                                              Bytes{}, flags));
            blocks.push_back(bird::ImageBlock(static_cast<bird::BlockType>(type), type,
                                              pattern(type + 5u, type), 7 - flags));
        } else if (type == bird::BLOCK_SERIAL_NUMBER) {
            blocks.push_back(bird::SerialNumberBlock(0, 0, flags));
        } else if (type == bird::BLOCK_BUILD_INFO) {
            blocks.push_back(bird::BuildInfoBlock("1", "1.0", "1", "M", flags));
        } else if (type == bird::BLOCK_START_ADDRESS) {
            blocks.push_back(bird::StartAddressBlock(0, flags));
        } else {
            blocks.push_back(bird::Block{type, flags, type % 2 ? Bytes{} : pattern(type, type)});
        }
    }
    for (uint8_t flags = 0; flags <= bird::kMaxFlags; ++flags)
        blocks.push_back(bird::Block{3, flags, {}});
    expectReadsBack(blocks, bird::kFormatVersion);

    // The same walk over the bare payload.
    Bytes payload;
    ASSERT_TRUE(bird::EncodePayload(blocks, &payload));
    // The bare parser must agree with BirdFile on every block and on the checksum.
    const bird::ScanResult scan = bird::ScanPayload(payload.data(), payload.size());
    EXPECT_TRUE(scan.ok()) << scan.problems.front();
    ASSERT_EQ(scan.blocks.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(scan.blocks[i].type, blocks[i].type) << i;
        EXPECT_EQ(scan.blocks[i].flags, blocks[i].flags) << i;
        EXPECT_EQ(scan.blocks[i].length, blocks[i].data.size()) << i;
    }
    EXPECT_EQ(scan.checksum, bird::PayloadChecksum(payload.data(), payload.size() - 4));
}

TEST(BirdWriter, HeaderVersionsAndAnEmptyPackage) {
    // Versions 0 and 0xFF00 still load and read back unchanged.
    for (uint16_t version : {uint16_t{0x0101}, uint16_t{0x0203}, uint16_t{0}, uint16_t{0xFF00}})
        expectReadsBack({bird::ImageBlock(bird::BLOCK_FIRMWARE, 0, pattern(10, 3))}, version);

    // No blocks: a count of 0 and the checksum. Sound structure, but no
    // usable package.
    BirdFile empty;
    ASSERT_NO_FATAL_FAILURE(expectReadsBack({}, bird::kFormatVersion, &empty));
    // An empty package's payload is the 4-byte count plus the 4-byte checksum.
    EXPECT_EQ(empty.PayloadSize(), 8u);
    // Two problems, not the three ScanBlocks gave, because here a header was read.
    EXPECT_EQ(empty.PackageProblems().size(), 2u);  // no build information, no image
}

TEST(BirdWriter, CompressionStaysWithinWhatReadersInflate) {
    // Erased flash compresses about a thousand to one: the writer falls back
    // to Huffman coding, which the reader's 8:1 bound takes.
    expectReadsBack({bird::ImageBlock(bird::BLOCK_FIRMWARE, 0, Bytes(2 << 20, 0xFF)),
                     bird::BuildInfoBlock("7", "1.0.0", "DEADDEAD", "M")},
                    bird::kFormatVersion);
    bird::EncodedPackage package;
    ASSERT_EQ(bird::EncodePackage({bird::ImageBlock(bird::BLOCK_FIRMWARE, 0, Bytes(2 << 20, 0xFF))},
                                  bird::kFormatVersion, &package),
              bird::EncodeStatus::Ok);
    EXPECT_EQ(package.compression, bird::Compression::HuffmanOnly);
    EXPECT_STREQ(bird::CompressionName(package.compression), "zlib Huffman only");
    EXPECT_STREQ(bird::CompressionName(bird::Compression::Best), "zlib level 9");
    EXPECT_STREQ(bird::CompressionName(bird::Compression::Stored), "zlib stored");

    // Where level 9 would pass the bound, the builder's plain stream shows
    // the reader refusing it.
    Bytes payload;
    ASSERT_TRUE(bird::EncodePayload(
        {bird::ImageBlock(bird::BLOCK_FIRMWARE, 0, Bytes(2 << 20, 0xFF))}, &payload));
    // makeBirdFile always uses level 9 with no fallback, so 2 MiB of 0xFF exceeds the 8:1 bound
    // and LoadImage refuses it.
    const Bytes plain = makeBirdFile(payload);
    BirdFile b;
    EXPECT_FALSE(b.LoadImage(plain.data(), plain.size()));

    // A stored stream reads back too.
    Bytes stored;
    ASSERT_TRUE(bird::Deflate(payload.data(), payload.size(), bird::Compression::Stored, &stored));
    // Stored blocks add framing around the data, so the stream is larger than the payload and far
    // inside the bound.
    EXPECT_GT(stored.size(), payload.size());
    Bytes file = bird::EncodeHeader({bird::kSignature, bird::kFormatVersion});
    file.insert(file.end(), stored.begin(), stored.end());
    EXPECT_TRUE(b.LoadImage(file.data(), file.size()));
    EXPECT_TRUE(b.StructureOk());
    EXPECT_EQ(b.PayloadSize(), payload.size());
}

TEST(BirdWriter, RefusesWhatTheFormatOrItsReadersCannotTake) {
    Bytes untouched = {1, 2, 3};
    bird::EncodedPackage package;
    // Types 32 and 0xFF lie above the highest type, 31, and flags 8 and 0xFF above the highest
    // flags value, 7. A refused EncodePayload leaves its output untouched, and EncodePackage
    // leaves the bytes empty.
    for (const bird::Block& bad : {bird::Block{32, 0, {}}, bird::Block{0xFF, 0, {}},
                                   bird::Block{3, 8, {}}, bird::Block{1, 0xFF, Bytes(4)}}) {
        EXPECT_FALSE(bird::EncodePayload({bird::Block{3, 0, {}}, bad}, &untouched));
        EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
        EXPECT_EQ(bird::EncodePackage({bad}, bird::kFormatVersion, &package),
                  bird::EncodeStatus::BadBlock);
        EXPECT_TRUE(package.bytes.empty());
    }
    EXPECT_FALSE(bird::EncodePayload({}, nullptr));

    // One byte over the payload cap: refused before anything is compressed,
    // with the size it would have had.
    std::vector<bird::Block> big = {
        bird::Block{3, 0, Bytes(bird::kMaxPayloadSize - 4 - 5 - 4 + 1)}};
    EXPECT_EQ(bird::PayloadSize(big), bird::kMaxPayloadSize + 1);
    EXPECT_FALSE(bird::EncodePayload(big, &untouched));
    EXPECT_EQ(bird::EncodePackage(big, bird::kFormatVersion, &package),
              bird::EncodeStatus::PayloadTooLarge);
    EXPECT_EQ(package.payloadSize, bird::kMaxPayloadSize + 1);
    EXPECT_TRUE(package.bytes.empty());
    // At the cap exactly, it is written.
    big[0].data.pop_back();
    ASSERT_TRUE(bird::EncodePayload(big, &untouched));
    EXPECT_EQ(untouched.size(), bird::kMaxPayloadSize);
}

TEST(BirdWriter, FormatNamesAreTheOnesBirdFileUses) {
    // Compile-time checks that BirdFile's block types are the same enum as the writer's, with the
    // same numbers. The masks split the type/flags byte into bits 0 to 4 and bits 5 to 7.
    static_assert(BirdFile::BLOCK_LOADER == bird::BLOCK_LOADER);
    static_assert(BirdFile::BLOCK_FIRMWARE == 1 && BirdFile::BLOCK_SERIAL_NUMBER == 2 &&
                  BirdFile::BLOCK_BUILD_INFO == 4 && BirdFile::BLOCK_START_ADDRESS == 5);
    static_assert(std::is_same_v<BirdFile::BLOCK_TYPE, bird::BlockType>);
    EXPECT_STREQ(BIRD_FILE_SIGNATURE, "bird");
    EXPECT_EQ(BIRD_FILE_VERSION, 0x0101);
    EXPECT_EQ(BIRD_FILE_TYPE_MASK, 0x1F);
    EXPECT_EQ(BIRD_FILE_FLAG_MASK, 0xE0);
    EXPECT_STREQ(bird::BlockTypeName(BirdFile::BLOCK_BUILD_INFO), "build info");
}

TEST(BirdWriter, ScrambledFirmwareDecodesWithItsFingerprintOnly) {
    const uint32_t key[4] = {0x11111111, 0x22222222, 0x33333333, 0xA1B2C3D4};
    const Bytes plain = pattern(1000, 9);
    Bytes scrambled = plain;
    bird::ScrambleImage(scrambled.data(), scrambled.size(), key);
    EXPECT_NE(scrambled, plain);
    bird::EncodedPackage package;
    ASSERT_EQ(bird::EncodePackage({bird::ImageBlock(bird::BLOCK_FIRMWARE, 0, scrambled),
                                   bird::ImageBlock(bird::BLOCK_LOADER, 0x100, plain)},
                                  bird::kFormatVersion, &package),
              bird::EncodeStatus::Ok);
    // Each pass loads the package again, so both keys start from the same scrambled bytes. The
    // wrong key differs only in its last word. Decoding returns true with either key, so only the
    // bytes show which key was right.
    for (const bool right : {true, false}) {
        BirdFile file;
        ASSERT_TRUE(file.LoadImage(package.bytes.data(), package.bytes.size()));
        const unsigned int wrong[4] = {0x11111111, 0x22222222, 0x33333333, 0};
        const unsigned int* words = right ? key : wrong;
        ASSERT_TRUE(file.DecodeFirmwareBlocks(words));
        const BirdBlock firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE).front();
        // The + 4 skips the image's address.
        const Bytes decoded(firmware.data + 4, firmware.data + firmware.length);
        EXPECT_EQ(decoded == plain, right);
        // Loader blocks are never scrambled.
        const BirdBlock loader = file.FindBlocks(BirdFile::BLOCK_LOADER).front();
        EXPECT_EQ(Bytes(loader.data + 4, loader.data + loader.length), plain);
    }
}
