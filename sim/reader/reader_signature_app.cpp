/*
 * Answers the signature activation commands 20 30 to 20 33 inside the reader, plus selecting and
 * reading a firmware text. 20 30 ties a random identifier to the inserted card, 20 31 reads the
 * counter, 20 32 sets it and 20 33 ends the activation. Signatures seen by observeCardCommand()
 * count the counter down and cardPowered() clears it. One mutex guards this state.
 */
#include "zv/sim/reader_signature_app.h"

#include <algorithm>
#include <random>

namespace zv::sim {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kNotActive = 0x6985;
constexpr uint16_t kNoCard = 0x64A1;
constexpr uint16_t kNoCurrentFile = 0x6986;
constexpr uint16_t kWrongLength = 0x6700;

bool startsWith(std::span<const uint8_t> in, std::initializer_list<uint8_t> prefix) {
    return in.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), in.begin());
}

}  // namespace

ReaderSignatureApplication::ReaderSignatureApplication(std::string firmwareText)
    : m_firmware(std::move(firmwareText)) {}

// answer() indexes the first two bytes unchecked and treats what is not 30, 31 or 32 as 33, so
// call it only with commands accepted here.
bool ReaderSignatureApplication::handles(std::span<const uint8_t> c) {
    return (c.size() >= 2 && c[0] == 0x20 && c[1] >= 0x30 && c[1] <= 0x33) ||
           startsWith(c, {0x00, 0xA4, 0x00, 0x00}) || startsWith(c, {0x00, 0xB0});
}

Bytes ReaderSignatureApplication::answer(std::span<const uint8_t> c,
                                         const std::shared_ptr<SimCard>& card) {
    std::lock_guard lock(m_mutex);
    // The weak pointer does not keep a pulled card alive. Once the card is gone, lock() gives null
    // and the activation no longer matches.
    const bool sameCard = card && m_card.lock() == card;
    if (c.size() < 5 && c[0] == 0x20) return statusWord(kWrongLength);
    if (c[0] == 0x00) {
        if (c[1] == 0xA4) {
            // Only the two-byte file identifier 00 20 is known. Any other selection also drops an
            // earlier one, so the next read answers 69 86.
            m_firmwareSelected = c.size() == 7 && c[4] == 0x02 && c[5] == 0x00 && c[6] == 0x20;
            return statusWord(m_firmwareSelected ? kOk : 0x6A82);
        }
        if (!m_firmwareSelected) return statusWord(kNoCurrentFile);
        return withStatus(Bytes(m_firmware.begin(), m_firmware.end()), kOk);
    }
    switch (c[1]) {
        case 0x30: {
            if (!card) return statusWord(kNoCard);
            static thread_local std::mt19937 random{std::random_device{}()};
            Bytes id(4);
            for (uint8_t& b : id) b = static_cast<uint8_t>(random());
            m_id = id;
            m_card = card;
            m_counter = 0;
            ++m_starts;
            return withStatus(id, kOk);
        }
        case 0x31:
            // Nine bytes are the four-byte header, the length 4 and the identifier that 20 30
            // handed out.
            if (!m_id || !sameCard || c.size() != 9 || c[4] != 4 ||
                !std::equal(m_id->begin(), m_id->end(), c.begin() + 5)) {
                return statusWord(kNotActive);
            }
            return withStatus(Bytes{m_counter}, kOk);
        case 0x32:
            if (!m_id || !sameCard) return statusWord(kNotActive);
            // The third command byte is the new value: 20 32 05 00 00 sets the counter to 5.
            m_counter = c[2];
            return statusWord(kOk);
        default: {  // 20 33
            // Ending needs no card. A second 20 33 in a row finds no identifier and answers 69 85.
            const bool was = m_id.has_value();
            m_id.reset();
            m_card.reset();
            m_counter = 0;
            return statusWord(was ? kOk : kNotActive);
        }
    }
}

void ReaderSignatureApplication::observeCardCommand(std::span<const uint8_t> apdu,
                                                    std::span<const uint8_t> answer) {
    // Only a signature command (2A 9E 9A, in any class) that the card answered with 90 00 counts.
    if (apdu.size() < 4 || apdu[1] != 0x2A || apdu[2] != 0x9E || apdu[3] != 0x9A) return;
    if (answer.size() < 2 || answer[answer.size() - 2] != 0x90 || answer.back() != 0x00) return;
    std::lock_guard lock(m_mutex);
    // Stops at 0, as the unsigned byte would otherwise wrap to 255.
    if (m_id && m_counter > 0) --m_counter;
}

void ReaderSignatureApplication::cardPowered() {
    std::lock_guard lock(m_mutex);
    // The identifier survives: after a power-up the activation still runs, but 20 32 has to set
    // the counter again.
    m_counter = 0;
}

std::optional<Bytes> ReaderSignatureApplication::activationId() const {
    std::lock_guard lock(m_mutex);
    return m_id;
}

uint8_t ReaderSignatureApplication::counter() const {
    std::lock_guard lock(m_mutex);
    return m_counter;
}

unsigned ReaderSignatureApplication::starts() const {
    std::lock_guard lock(m_mutex);
    return m_starts;
}

}  // namespace zv::sim
