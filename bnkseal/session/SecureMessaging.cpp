// Lists of card commands the caller protected with secure messaging: sent one after the other
// under one hold of the session lock, each checked first so that a list can only select a file
// and read or write it. The commands are neither built nor unwrapped here.
#include <stdexcept>
#include <string_view>

#include "session/BnkSeal.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {

// What one of the four operations lets through after its first command, a SELECT FILE.
struct SecureMessagingList {
    FrameRule rule;
    std::string_view further;  // the instructions allowed after the first command
    const char* firstRefused;
    const char* furtherRefused;
};

namespace {

constexpr std::uint8_t kSelectFile = 0xA4;

const SecureMessagingList kReadPublicKeyKa{{"read_public_key_ka", FrameLock::Session},
                                           "\xB0",
                                           "next command is NOT <SELECT FILE>",
                                           "next command is NOT <READ BINARY>"};
const SecureMessagingList kReadSecureMessaging{{"read_secure_messaging", FrameLock::Session},
                                               "\xB0\xB2\xA4",
                                               "next command is NOT <SELECT FILE>",
                                               "next command is NOT <READ BINARY or READ RECORD or "
                                               "SELECT FILE>"};
const SecureMessagingList kWritePublicKeyKa{{"write_public_key_ka", FrameLock::Session},
                                            "\xD6",
                                            "first command is NOT <SELECT FILE>",
                                            "first command is NOT <UPDATE BINARY>"};
const SecureMessagingList kWriteSecureMessaging{{"write_secure_messaging", FrameLock::Session},
                                                "\xD6\xDC\xA4",
                                                "first command is NOT <SELECT FILE>",
                                                "first command is NOT <UPDATE BINARY>"};

bool secureMessagingClass(std::uint8_t cla) { return cla == 0x0C || cla == 0x08; }

}  // namespace

C_BnkSealResult C_BnkSeal::sendCommandList(const SecureMessagingList& list,
                                                   const std::vector<C_Bytelist>& commands,
                                                   std::vector<C_Bytelist>* records) {
    if (records) records->clear();
    return runFrame(list.rule, this, std::string(" -> ") + list.rule.name, [&](Frame& frame) {
        // An empty list or a command without its instruction is no list at all.
        if (commands.empty()) throw std::out_of_range("no command");
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const C_Bytelist& c = commands[i];
            if (c.size() < 2) throw std::out_of_range("command shorter than 2 bytes");
            const bool allowed =
                secureMessagingClass(c[0]) &&
                (i == 0 ? c[1] == kSelectFile
                        : list.further.find(static_cast<char>(c[1])) != std::string_view::npos);
            if (!allowed) {
                frame.leave(3, bytes({0x00, 0x07}),
                            i == 0 ? list.firstRefused : list.furtherRefused);
            }
            C_Bytelist answer = TransparentCmd(c);
            if (i > 0 && records) records->push_back(std::move(answer));
        }
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::read_public_key_ka(const std::vector<C_Bytelist>& commands,
                                              std::vector<C_Bytelist>& records) {
    return sendCommandList(kReadPublicKeyKa, commands, &records);
}

C_BnkSealResult C_BnkSeal::read_secure_messaging(const std::vector<C_Bytelist>& commands,
                                                 std::vector<C_Bytelist>& records) {
    return sendCommandList(kReadSecureMessaging, commands, &records);
}

C_BnkSealResult C_BnkSeal::write_public_key_ka(const std::vector<C_Bytelist>& commands) {
    return sendCommandList(kWritePublicKeyKa, commands, nullptr);
}

C_BnkSealResult C_BnkSeal::write_secure_messaging(const std::vector<C_Bytelist>& commands) {
    return sendCommandList(kWriteSecureMessaging, commands, nullptr);
}

}  // namespace zv::bnkseal
