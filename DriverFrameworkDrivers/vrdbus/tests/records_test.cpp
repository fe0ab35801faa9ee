/*
 * Checks the byte-level parser of remove-reader records, the key name built from a reader's
 * identity and the device name taken from the service key path. The record tests start from a
 * well-formed record made by BuildReaderIdRecord and spoil one field at a time, so each refusal
 * has a single cause.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrdbus/reader_id_record.h"
#include "vrdbus_driver.h"
#include "vrdbus_records.h"

namespace vrdbus {
namespace {

void put32(std::vector<UCHAR>& b, std::size_t at, std::uint32_t v) {
    // A field that would not fit is left alone. The bytes go in lowest first, so 4096 is stored as
    // 00 10 00 00.
    if (b.size() < at + 4) return;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

std::vector<UCHAR> record(const std::string& vendor, const std::string& ifd, std::uint32_t unit) {
    return BuildReaderIdRecord(vendor, ifd, unit, "VRDBUS");
}

TEST(ReaderIdRecord, AWellFormedRecordNamesTheReader) {
    const auto b = record("M", "R", 2);
    // 32 header bytes, then each string with its zero: 2 for M, 2 for R and 7 for VRDBUS.
    ASSERT_EQ(b.size(), 43u);
    ReaderId id;
    ASSERT_EQ(ParseReaderIdRecord(b.data(), static_cast<ULONG>(b.size()), &id), STATUS_SUCCESS);
    EXPECT_EQ(id.vendorName, "M");
    EXPECT_EQ(id.ifdType, "R");
    EXPECT_EQ(id.unit, 2u);
}

TEST(ReaderIdRecord, EveryStringMustEndInsideTheInput) {
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
    };
    auto good = record("Vendor", "Reader", 1);
    auto withField = [&](std::size_t at, std::uint32_t v) {
        auto b = good;
        put32(b, at, v);
        return b;
    };
    auto unterminated = good;
    unterminated[32 + 6] = 'x';
    // The two wrap cases need a 64-bit sum. Offset 0xFFFFFFFF plus length 6 would come out as 5 in
    // 32 bits and look like a place inside the record. The case with the zero at the end misses by
    // one: the good record has 53 bytes, and 32 + 21 puts the zero at offset 53 where 52 is the
    // last.
    const Case cases[] = {
        {"31 bytes", std::vector<UCHAR>(good.begin(), good.begin() + 31)},
        {"total length beyond the input",
         withField(0, static_cast<std::uint32_t>(good.size() + 1))},
        {"vendor zero at the end", withField(8, static_cast<std::uint32_t>(good.size() - 32))},
        {"vendor zero beyond the end", withField(8, 0x7FFFFFFF)},
        {"vendor offset and length wrap", withField(4, 0xFFFFFFFF)},
        {"ifd length wraps", withField(16, 0xFFFFFFF0)},
        {"ifd offset beyond the end", withField(12, 4096)},
        {"vendor not terminated where its length says", unterminated},
    };
    for (const Case& c : cases) {
        ReaderId id;
        EXPECT_EQ(ParseReaderIdRecord(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), &id),
                  STATUS_INVALID_PARAMETER)
            << c.name;
    }
    ReaderId id;
    EXPECT_EQ(ParseReaderIdRecord(nullptr, 64, &id), STATUS_INVALID_PARAMETER);
}

TEST(ReaderIdRecord, TheStubNameIsNeitherCheckedNorUsed) {
    auto b = record("V", "T", 3);
    // Offset and length of the third string both point far outside the record, and it still
    // parses.
    put32(b, 24, 0xFFFFFFFF);
    put32(b, 28, 0xFFFFFFFF);
    ReaderId id;
    EXPECT_EQ(ParseReaderIdRecord(b.data(), static_cast<ULONG>(b.size()), &id), STATUS_SUCCESS);
}

TEST(ReaderKeyName, VendorIfdTypeAndUnitInARow) {
    EXPECT_EQ(ReaderKeyName("V", "T", 3), "VT3");
    // No separator is added, so a type ending in Q7 and unit 12 run together as Q712.
    EXPECT_EQ(ReaderKeyName("ZORVA", "Veda Q7", 12), "ZORVAVeda Q712");
    EXPECT_EQ(ReaderKeyName("", "", 0), "0");
}

TEST(DeviceName, TheLastPartOfTheServiceKeyOrVrdbus) {
    auto name = [](const std::u16string& path, bool withBuffer = true) {
        UNICODE_STRING u;
        u.Buffer = withBuffer ? const_cast<PWCHAR>(path.c_str()) : nullptr;
        u.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
        u.MaximumLength = u.Length;
        return DeviceNameOf(&u);
    };
    EXPECT_EQ(name(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vrdbus"), u"vrdbus");
    EXPECT_EQ(name(u"VRXBUS"), u"VRXBUS");
    EXPECT_EQ(name(u""), u"VRDBUS");
    // The length is not zero here; the null buffer alone must bring the default.
    EXPECT_EQ(name(u"ignored", false), u"VRDBUS");
    EXPECT_EQ(DeviceNameOf(nullptr), u"VRDBUS");
}

}  // namespace
}  // namespace vrdbus
