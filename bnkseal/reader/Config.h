// The signature API's configuration file "bnk_seal.conf", section [SIGAPI]. It lives in the
// shared folder BNK_SEAL_HOME or else in the user's profile, is created with a default text when
// missing, and moves to a per-user copy when the shared file is not writable. Each object reads
// the file once, when it is built.
#pragma once

#include <stdexcept>
#include <string>

namespace zv::bnkseal {

class gConfVarException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The value of key in section, exactly as written after the first "="; throws
// gConfVarException when the file cannot be read or holds no such line.
std::string getConfVar(const std::string& file, const std::string& section, const std::string& key);

// A trace file name taken from the configuration must stay in its folder.
bool isPlainFileName(const std::string& name);

class C_Config {
  public:
    static constexpr const char* kFileName = "bnk_seal.conf";
    static constexpr const char* kSection = "SIGAPI";
    static constexpr const char* kDefaultLogFile = "bnksealapi.log";

    // Results of locateConfigFile.
    enum Located { kFound = 0, kUnavailable = 1, kNoFolder = 2, kCreated = 3 };

    C_Config();

    void evaluateConfigFile();
    // Finds "bnk_seal.conf" in the folder the environment variable names, creating it with the
    // default text when missing; path is set for kFound and kCreated, empty otherwise.
    static int locateConfigFile(const std::string& variable, std::string& path);
    static void defaultConfigText(std::string& text);
    static bool isWritable(const std::string& path);

    int getLogLevel() const { return m_logLevel; }
    const std::string& getLogFile() const { return m_logFile; }
    const std::string& getReaderName() const { return m_readerName; }
    const std::string& getReaderType() const { return m_readerType; }
    const std::string& getCsaPwdMode() const { return m_csaPwdMode; }
    const std::string& getTransparentMode() const { return m_transparentMode; }
    const std::string& getUserEnvironment() const { return m_userEnvironment; }

  private:
    void readKeys(const std::string& path, bool userEnvironmentRead);
    void setDefaults();

    int m_logLevel = 0;             // API_LOG_LEVEL: bit 1 API calls, bit 2 reader commands
    std::string m_logFile;          // API_LOG_FILE: trace file name, a plain name
    std::string m_readerName;       // KT_NAME: empty = any of our readers
    std::string m_readerType;       // KT_TYPE: "USB" or "RS232"
    std::string m_csaPwdMode;       // KT_CSAPWD: "STD" or "NONSTD"
    std::string m_transparentMode;  // KT_TRANSPARENT_MODE: must contain "TRUE"
    std::string m_userEnvironment;  // API_LOG_ENVIRONMENT_FOR_USER: variable of the user folder
};

// The folder an environment variable of the configuration names. "USERPROFILE" is the user's
// profile (falling back to HOME); other variables are not honoured in privileged processes,
// since they choose where files are written. Empty when unset.
std::string folderFromEnvironment(const std::string& variable);

}  // namespace zv::bnkseal
