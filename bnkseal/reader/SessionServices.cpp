/*
 * Provides the process-wide objects and sorts card readers by name. The configuration, trace and
 * activation ID are function-local statics, so each is built once, on the first call that needs
 * it. chooseReaderModel relies on isClass3Reader for one of its groups, so a name added there also
 * changes which model class is picked.
 */
#include "reader/SessionServices.h"

#include "reader/Results.h"

namespace zv::bnkseal {

std::atomic<std::uint8_t> C_BnkSealStatics::m_ChipcardOSVersion{0xFF};

C_Config& m_config() {
    static C_Config config;
    return config;
}

C_TraceLog& g_traceLog() {
    // Taking the configuration inside the initialiser is what orders the two.
    static C_TraceLog trace(m_config().getLogFile(), m_config().getLogLevel(),
                            m_config().getUserEnvironment());
    return trace;
}

C_Bytelist& g_activationID() {
    static C_Bytelist id = bytes({0x01, 0x01, 0x01, 0x01});
    return id;
}

void initSessionServices() {
    m_config();
    g_traceLog();
    g_activationID();
}

C_TraceLog getTraceLog() { return g_traceLog(); }

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

ReaderModel chooseReaderModel(const std::string& readerName, const std::string& readerType) {
    // Must come before the plain "VEDA Advanced" test, which this name also contains; otherwise
    // readerType would decide, and a type with "USB" would pick the wrong class.
    if (contains(readerName, "VEDA Advanced RS232")) return ReaderModel::VEDAAdvanced_RS232;
    if (contains(readerName, "VEDA Advanced")) {
        if (contains(readerType, "USB")) return ReaderModel::VEDAAdvanced;
        if (contains(readerType, "RS232")) return ReaderModel::VEDAAdvanced_RS232;
        throw C_NoReaderException();
    }
    if (isClass3Reader(readerName)) return ReaderModel::EMVOmnix;
    if (contains(readerName, "VEDA Professional") || contains(readerName, "Q7 Pro")) {
        return ReaderModel::VEDAPro;
    }
    throw C_NoReaderException();
}

bool isClass3Reader(const std::string& readerName) {
    return contains(readerName, "Class 3") || contains(readerName, "LumiVEX Reader III");
}

bool isDisplayReader(const std::string& readerName) {
    return isClass3Reader(readerName) || contains(readerName, "Q7 Pro");
}

}  // namespace zv::bnkseal
