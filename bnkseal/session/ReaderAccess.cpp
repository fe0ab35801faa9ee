#include "session/ReaderAccess.h"

#include <atomic>

#include "access/PCSCReader.h"
#include "access/ReaderFactory.h"

namespace zv::bnkseal {
namespace {

class PcscReaderAccess final : public SessionReaderAccess {
  public:
    KtResultString openContext() override { return C_PCSCReader::openContext(); }
    KtResultString closeContext() override { return C_PCSCReader::closeContext(); }
    int searchReader(std::string& name, const std::string& search) override {
        return C_PCSCReader::searchReader(name, search);
    }
    std::unique_ptr<C_SmartcardReader> makeReader(ReaderModel model,
                                                  const std::string& name) override {
        return createReaderObject(model, name);
    }
};

// Never destroyed: the sessions' clean-up at unload still closes their contexts through it,
// whichever statics of the process went before.
SessionReaderAccess& pcscAccess() {
    static PcscReaderAccess* const access = new PcscReaderAccess;
    return *access;
}

std::atomic<SessionReaderAccess*> g_access{nullptr};

}  // namespace

SessionReaderAccess& readerAccess() {
    SessionReaderAccess* a = g_access.load();
    return a ? *a : pcscAccess();
}

void setReaderAccess(SessionReaderAccess* access) { g_access = access; }

}  // namespace zv::bnkseal
