// What a serial server may send, through TelnetClient::receive: however the
// stream is split it decodes the same; without IAC it is all data; data
// escaped and mixed with well-formed commands comes back exactly; every
// answer to a request is one well-formed triple.
#include "fuzz_check.h"
#include "serial/telnet_client.h"

#include <cstddef>
#include <cstdint>

using namespace telnet;

namespace {

struct Decoded
{
    QByteArray data;
    QByteArray replies;
    std::vector<TelnetClient::ComPortAnswer> answers;
};

Decoded decode(const QByteArray &stream, qsizetype piece)
{
    TelnetClient client;
    client.greeting();
    Decoded out;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        out.data += client.receive(stream.mid(at, piece));
        out.replies += client.takeReplies();
        for (auto &answer : client.takeComPortAnswers())
            out.answers.push_back(answer);
    }
    return out;
}

// Data bytes, with a command in place of every seventh: option requests, a
// no-operation, a COM port answer whose value may hold FF.
QByteArray mixed(const std::uint8_t *bytes, std::size_t size, QByteArray &data)
{
    QByteArray stream;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte % 7 != 0 || i + 1 >= size) {
            data.append(char(byte));
            stream += TelnetClient::escape(QByteArray(1, char(byte)));
            continue;
        }
        const std::uint8_t arg = bytes[++i];
        switch (arg % 4) {
        case 0:
            stream += QByteArray("\xff\xfb", 2) + char(arg);
            break;
        case 1:
            stream += QByteArray("\xff\xfd", 2) + char(arg);
            break;
        case 2:
            stream += QByteArray("\xff\xf1", 2);
            break;
        default:
            stream += QByteArray("\xff\xfa\x2c\x6b", 4) + TelnetClient::escape(QByteArray(1, char(arg))) +
                      QByteArray("\xff\xf0", 2);
            break;
        }
    }
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const qsizetype piece = 1 + bytes[0] % 16;
    const QByteArray stream(reinterpret_cast<const char *>(bytes + 1), qsizetype(size - 1));

    const Decoded whole = decode(stream, stream.size() + 1);
    const Decoded split = decode(stream, piece);
    FUZZ_CHECK(whole.data == split.data);
    FUZZ_CHECK(whole.replies == split.replies);
    // A client keeps at most 64 answers between takes: fewer, and none is lost.
    FUZZ_CHECK(whole.answers.size() <= 64);
    if (whole.answers.size() < 64)
        FUZZ_CHECK(whole.answers == split.answers);
    FUZZ_CHECK(whole.data.size() <= stream.size());
    if (!stream.contains(char(kIac)))
        FUZZ_CHECK(whole.data == stream);
    FUZZ_CHECK(whole.replies.size() % 3 == 0);
    for (qsizetype at = 0; at < whole.replies.size(); at += 3) {
        FUZZ_CHECK(std::uint8_t(whole.replies[at]) == kIac);
        const auto verb = std::uint8_t(whole.replies[at + 1]);
        FUZZ_CHECK(verb >= kWill && verb <= kDont);
    }

    QByteArray data;
    const QByteArray built = mixed(bytes + 1, size - 1, data);
    FUZZ_CHECK(decode(built, piece).data == data);
    return 0;
}
