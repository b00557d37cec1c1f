// The client side of Telnet as serial servers speak it (RFC 854), with the
// COM port control option (RFC 2217): BINARY both ways, IAC (0xFF) doubled in
// data both ways, option requests answered, subnegotiations collected.
// Pure: bytes in, bytes out; the network line does the talking.
#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace telnet {
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// COM port option commands from the client; the server answers each with
// the command plus kServerOffset and the value it applied.
enum ComPortCommand : std::uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
};
constexpr std::uint8_t kServerOffset = 100;

constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kParityEven = 3;
constexpr std::uint8_t kStopSizeOne = 1;
constexpr std::uint8_t kStopSizeTwo = 2;
constexpr std::uint8_t kControlNoFlow = 1;
constexpr std::uint8_t kControlHardwareFlow = 3;
constexpr std::uint8_t kControlRtsOn = 11;
constexpr std::uint8_t kControlRtsOff = 12;
} // namespace telnet

class TelnetClient
{
public:
    TelnetClient();

    // What the client says first: WILL and DO BINARY, WILL COM-PORT-OPTION.
    QByteArray greeting();

    // Takes bytes from the server in any pieces; returns the data among them.
    // Answers to the server's requests wait in takeReplies().
    QByteArray receive(const QByteArray &bytes);
    QByteArray takeReplies();
    // The server changed options more often than any server that means to
    // carry data does: it is no longer answered, and the line gives it up.
    bool optionStorm() const { return m_optionStorm; }
    // The first answer about each option on each side is always given (at
    // most 512 of them); past that, a connection answers this many changes.
    // A server that sets up a line changes a handful, once each.
    static constexpr int kMostOptionChanges = 64;

    // The option is on: the server agreed to our WILL (we) or said WILL (server).
    bool weWill(std::uint8_t option) const { return m_we[option] == Side::On; }
    bool serverWill(std::uint8_t option) const { return m_server[option] == Side::On; }
    // The server answered our WILL with DONT (offer), or our DO with WONT
    // (request). What the server offers of its own accord and we decline is
    // neither: a server that says WILL COM-PORT-OPTION may still take ours.
    bool offerRefused(std::uint8_t option) const { return m_we[option] == Side::Refused; }
    bool requestRefused(std::uint8_t option) const { return m_server[option] == Side::Refused; }

    // The COM port answers heard so far, in order: (answer code, value).
    using ComPortAnswer = std::pair<std::uint8_t, QByteArray>;
    std::vector<ComPortAnswer> takeComPortAnswers();

    // Data for the server: every IAC doubled.
    static QByteArray escape(const QByteArray &data);
    // IAC SB COM-PORT-OPTION command value IAC SE.
    static QByteArray comPortCommand(std::uint8_t command, const QByteArray &value);

private:
    // Refused: by the server, after we asked. Declined: by us, when the
    // server asked.
    enum class Side : std::uint8_t { Off, Asked, On, Refused, Declined };
    enum class State { Data, Iac, Option, Sub, SubIac };

    void onOption(std::uint8_t verb, std::uint8_t option);
    void onSubnegotiation();
    void reply(std::uint8_t verb, std::uint8_t option, bool ourSide);

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    QByteArray m_sub;
    QByteArray m_replies;
    int m_optionChanges = 0;
    bool m_optionStorm = false;
    std::vector<ComPortAnswer> m_answers;
    std::array<Side, 256> m_we{};
    std::array<Side, 256> m_server{};
    std::array<bool, 256> m_answeredWe{};     // an answer about our side went out
    std::array<bool, 256> m_answeredServer{}; // and about the server's side
};
