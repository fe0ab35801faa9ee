// libbnksealapi.so exports the bnk_seal_* functions and nothing else.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zv/testsupport/exports.h"

namespace {

TEST(SignatureApiLibrary, ExportsExactlyTheSignatureFunctions) {
    EXPECT_EQ(zv::testsupport::exportedNames(ZV_BNKSEALAPI_SO),
              (std::set<std::string>{"bnk_seal_close", "bnk_seal_digital_signature",
                                     "bnk_seal_fini_signature_application", "bnk_seal_get_info",
                                     "bnk_seal_hash", "bnk_seal_init_signature_application",
                                     "bnk_seal_open"}));
}

}  // namespace
