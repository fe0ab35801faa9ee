/*
 * Checks the result string that carries data and error in one byte sequence, and the result and
 * exception types behind it. The string is a two-byte data length with the high byte first, the
 * data, a one-byte error length and the error. ktSuccess and ktFailure build it, C_KtResult takes
 * it apart, and toResult turns its error into a return code. The exceptions are checked for
 * keeping their fields and for being caught by type.
 */
#include "reader/Results.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "reader/tests/TestSupport.h"

namespace zv::bnkseal {
namespace {

using testing::hex;

TEST(KtResult, ParsesTheForms) {
    struct Case {
        const char* s;
        const char* data;
        const char* error;
    };
    // Traced for 0001AA02BBCC: length 0001 takes AA as data, then length 02 takes BBCC as error.
    // Both parts may be present at once, and haserror depends on the error alone.
    const Case cases[] = {
        {"000000", "", ""},
        {"0002ABCD00", "ABCD", ""},
        {"000006000105000000", "", "000105000000"},
        {"000000FF", "", ""},  // bytes after a zero error length are ignored
        {"0001AA00FFFF", "AA", ""},
        {"00000102", "", "02"},  // sharing violation of the PC/SC layer
        {"0001AA02BBCC", "AA", "BBCC"},
    };
    for (const Case& c : cases) {
        const C_KtResult r(hex(c.s));
        EXPECT_EQ(r.data, hex(c.data)) << c.s;
        EXPECT_EQ(r.error, hex(c.error)) << c.s;
        EXPECT_EQ(r.haserror(), *c.error != '\0') << c.s;
    }
}

TEST(KtResult, MalformedStringsThrowCodeOneWithScec03) {
    // The first three are shorter than the three bytes of the smallest valid string, and FFFF00
    // announces 65535 data bytes that are not there. Surplus bytes are refused behind an error,
    // although they are ignored behind a zero error length.
    const char* cases[] = {
        "",           "00", "0000",
        "0005010200",  // data shorter than its length
        "000002AA",    // error shorter than its length
        "000001AABB",  // error longer than its length
        "FFFF00",
    };
    for (const char* s : cases) {
        try {
            C_KtResult r(hex(s));
            ADD_FAILURE() << s << " parsed";
        } catch (const C_BnkSealException& e) {
            EXPECT_EQ(e.getRC(), 1) << s;
            EXPECT_EQ(e.scec, hex("03")) << s;
        }
    }
    // The error-length byte itself missing behind complete data.
    EXPECT_THROW(C_KtResult(hex("0002ABCD")), std::out_of_range);
}

TEST(KtResult, ToResultMapsTheKnownErrorCodes) {
    struct Case {
        const char* error;
        int code;
        const char* scec;
    };
    // Three exact six-byte codes have return codes of their own and lose their bytes. Any other
    // error here becomes 4 and keeps them for the caller. Six zero bytes count as success even
    // though the error is not empty.
    const Case cases[] = {
        {"000000000000", 0, ""},
        {"000102000001", 6, ""},
        {"000105000000", 2, ""},
        {"000101056A82", 4, "000101056A82"},
        {"FF", 4, "FF"},
        {"00010500000000", 4, "00010500000000"},  // only an exact match counts
        {"000102090000", 4, "000102090000"},
    };
    for (const Case& c : cases) {
        const C_KtResult r(ktFailure(hex(c.error)));
        // Filled with values no row expects, so the checks also show that toResult overwrites the
        // code and clears old bytes.
        C_BnkSealResult out(99, hex("EE"));
        r.toResult(out);
        EXPECT_EQ(out.getRC(), c.code) << c.error;
        EXPECT_EQ(out.scec, hex(c.scec)) << c.error;
    }
}

TEST(KtResult, BuiltStringsRoundTripAndRefuseWhatCannotBeEncoded) {
    EXPECT_EQ(ktSuccess(), hex("000000"));
    EXPECT_EQ(ktSuccess(hex("6A82")), hex("00026A8200"));
    EXPECT_EQ(ktFailure(makeErrorCode(1, 5, 0x6A, 0x82)), hex("000006000101056A82"));

    // The largest data the two-byte length can express. One byte more, like an error of 256 bytes
    // against its one-byte length, must throw instead of wrapping to a length of 0.
    const C_Bytelist big(0xFFFF, 0x5A);
    EXPECT_EQ(C_KtResult(ktSuccess(big)).data, big);
    EXPECT_THROW(ktSuccess(C_Bytelist(0x10000, 0)), std::length_error);
    EXPECT_THROW(ktFailure(C_Bytelist(256, 0)), std::length_error);
}

TEST(ReaderException, CopiesKeepAllFieldsAndSubtypesCatchApart) {
    const std::uint8_t code[] = {0x00, 0x01, 0x01, 0x05, 0x6A, 0x82};
    C_ReaderException e(1, code, sizeof code, hex("6A82"));
    e.text = "Signatur-Anwendung nicht vorhanden.";
    try {
        throw e;
    } catch (const C_ReaderException& caught) {
        EXPECT_EQ(caught.category, 1);
        EXPECT_EQ(caught.scec, hex("000101056A82"));
        EXPECT_EQ(caught.getICCErrcode(), hex("6A82"));
        EXPECT_EQ(caught.text, e.text);
    }

    // Handlers are tried from top to bottom, so the general C_ReaderException has to stand last;
    // placed first, it would hide the two special types.
    auto kind = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const C_OpenReaderException&) {
            return "open";
        } catch (const C_NoReaderException&) {
            return "none";
        } catch (const C_ReaderException&) {
            return "reader";
        }
        return "nothing";
    };
    EXPECT_EQ(kind([] { throw C_OpenReaderException(); }), "open");
    EXPECT_EQ(kind([] { throw C_NoReaderException(); }), "none");
    EXPECT_EQ(kind([] { throw C_ReaderException(); }), "reader");

    const C_OpenReaderException open;
    EXPECT_TRUE(open.scec.empty());
    EXPECT_TRUE(open.sw.empty());
    EXPECT_TRUE(open.text.empty());
}

TEST(BnkSealException, CarriesTheResultItWasBuiltFrom) {
    const C_BnkSealResult result(3, hex("0003"));
    try {
        throw C_BnkSealException(result);
    } catch (const std::exception& e) {
        // The handler sees just a std::exception. The cast succeeds because the thrown object is a
        // C_BnkSealResult as well, which lets general handlers still get at code and bytes.
        const auto* r = dynamic_cast<const C_BnkSealResult*>(&e);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->getRC(), 3);
        EXPECT_EQ(r->scec, hex("0003"));
    }
    const std::uint8_t bytes6[] = {0x00, 0x06};
    const C_BnkSealResult fromBytes(3, bytes6, 2);
    EXPECT_EQ(fromBytes.scec, hex("0006"));
    // A null pointer gives empty bytes even with a length of 4; nothing may be read through it.
    EXPECT_TRUE(C_BnkSealResult(0, nullptr, 4).scec.empty());
}

}  // namespace
}  // namespace zv::bnkseal
