#include "serial/telnet_client.h"

using namespace telnet;

namespace {

// A subnegotiation longer than any COM port answer is cut off here: the rest
// of it is read and dropped.
constexpr int kLongestSubnegotiation = 64;
// Answers kept until taken; a server that floods notifications loses its oldest.
constexpr std::size_t kMostAnswers = 64;

bool wantedOnOurSide(std::uint8_t option)
{
    return option == kBinary || option == kComPort || option == kSuppressGoAhead;
}

// A server's own WILL COM-PORT-OPTION (pyserial's server opens with it) is
// taken with DO: it changes nothing of ours.
bool wantedOnServerSide(std::uint8_t option)
{
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

} // namespace

TelnetClient::TelnetClient()
{
    m_we.fill(Side::Off);
    m_server.fill(Side::Off);
}

QByteArray TelnetClient::greeting()
{
    m_we[kBinary] = Side::Asked;
    m_server[kBinary] = Side::Asked;
    m_we[kComPort] = Side::Asked;
    return QByteArray("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x2c", 9);
}

QByteArray TelnetClient::receive(const QByteArray &bytes)
{
    QByteArray data;
    data.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = std::uint8_t(c);
        switch (m_state) {
        case State::Data:
            if (byte == kIac)
                m_state = State::Iac;
            else
                data.append(c);
            break;
        case State::Iac:
            if (byte == kIac) {
                data.append(c); // a doubled IAC is one data byte 0xFF
                m_state = State::Data;
            } else if (byte >= kWill && byte <= kDont) {
                m_verb = byte;
                m_state = State::Option;
            } else if (byte == kSb) {
                m_sub.clear();
                m_state = State::Sub;
            } else {
                m_state = State::Data; // NOP, GA, AYT and the like: nothing to do
            }
            break;
        case State::Option:
            onOption(m_verb, byte);
            m_state = State::Data;
            break;
        case State::Sub:
            if (byte == kIac)
                m_state = State::SubIac;
            else if (m_sub.size() < kLongestSubnegotiation)
                m_sub.append(c);
            break;
        case State::SubIac:
            if (byte == kIac) {
                if (m_sub.size() < kLongestSubnegotiation)
                    m_sub.append(c);
                m_state = State::Sub;
            } else if (byte == kSe) {
                onSubnegotiation();
                m_state = State::Data;
            } else {
                // IAC and a command inside a subnegotiation: the server ended
                // it without SE; the command counts as such.
                onSubnegotiation();
                m_state = State::Iac;
                const QByteArray rest = receive(QByteArray(1, c));
                data.append(rest);
            }
            break;
        }
    }
    return data;
}

QByteArray TelnetClient::takeReplies()
{
    QByteArray replies;
    replies.swap(m_replies);
    return replies;
}

std::vector<TelnetClient::ComPortAnswer> TelnetClient::takeComPortAnswers()
{
    std::vector<ComPortAnswer> answers;
    answers.swap(m_answers);
    return answers;
}

QByteArray TelnetClient::escape(const QByteArray &data)
{
    QByteArray escaped;
    escaped.reserve(data.size() + 2);
    for (const char c : data) {
        escaped.append(c);
        if (std::uint8_t(c) == kIac)
            escaped.append(c);
    }
    return escaped;
}

QByteArray TelnetClient::comPortCommand(std::uint8_t command, const QByteArray &value)
{
    QByteArray message;
    message.append(char(kIac)).append(char(kSb)).append(char(kComPort)).append(char(command));
    message.append(escape(value));
    message.append(char(kIac)).append(char(kSe));
    return message;
}

// Each side of an option changes only on a request that changes it, and
// only such a request is answered: two parties can never answer each other
// in a loop.
void TelnetClient::onOption(std::uint8_t verb, std::uint8_t option)
{
    Side &we = m_we[option];
    Side &server = m_server[option];
    switch (verb) {
    case kDo:
        if (!wantedOnOurSide(option)) {
            if (we != Side::Declined) // said once is enough
                reply(kWont, option, true);
            we = Side::Declined;
        } else if (we != Side::On) {
            if (we != Side::Asked)
                reply(kWill, option, true);
            we = Side::On;
        }
        break;
    case kDont:
        if (we == Side::On)
            reply(kWont, option, true);
        if (we == Side::Asked || we == Side::On)
            we = Side::Refused;
        break;
    case kWill:
        if (!wantedOnServerSide(option)) {
            if (server != Side::Declined)
                reply(kDont, option, false);
            server = Side::Declined;
        } else if (server != Side::On) {
            if (server != Side::Asked)
                reply(kDo, option, false);
            server = Side::On;
        }
        break;
    case kWont:
        if (server == Side::On)
            reply(kDont, option, false);
        if (server == Side::Asked || server == Side::On)
            server = Side::Refused;
        break;
    default:
        break;
    }
}

void TelnetClient::onSubnegotiation()
{
    // COM-PORT-OPTION, an answer code and its value; line and modem state
    // notifications arrive the same way and are kept like any answer.
    if (m_sub.size() < 2 || std::uint8_t(m_sub[0]) != kComPort)
        return;
    const auto code = std::uint8_t(m_sub[1]);
    if (code <= kServerOffset)
        return;
    if (m_answers.size() >= kMostAnswers)
        m_answers.erase(m_answers.begin());
    m_answers.emplace_back(code, m_sub.mid(2));
}

// An answer is owed only for a change, and the server decides how often it
// changes: past the bound, nothing more is owed, whatever it asks.
void TelnetClient::reply(std::uint8_t verb, std::uint8_t option, bool ourSide)
{
    if (m_optionStorm)
        return;
    bool &answered = ourSide ? m_answeredWe[option] : m_answeredServer[option];
    if (answered && ++m_optionChanges > kMostOptionChanges) {
        m_optionStorm = true;
        return;
    }
    answered = true;
    m_replies.append(char(kIac)).append(char(verb)).append(char(option));
}
