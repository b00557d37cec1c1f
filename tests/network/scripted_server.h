// A server of a few lines, for what no real server does on demand: on a
// thread of its own (a link's start() blocks the test's event loop), it
// accepts one client after another on 127.0.0.1, says `greeting` (after
// `greetAfterMs`), and once the client has sent `trigger` (at once when it is
// empty) says `answer` and, with `hangUp`, closes.
#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class ScriptedServer
{
public:
    explicit ScriptedServer(QByteArray greeting, QByteArray trigger = {}, QByteArray answer = {},
                            bool hangUp = false, int greetAfterMs = 0)
        : m_greeting(std::move(greeting)), m_trigger(std::move(trigger)),
          m_answer(std::move(answer)), m_hangUp(hangUp), m_greetAfterMs(greetAfterMs)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int client = ::accept(m_listener, nullptr, nullptr);
                if (client < 0)
                    return;
                {
                    const std::lock_guard<std::mutex> guard(m_lock);
                    m_client = client;
                }
                serve(client);
                const std::lock_guard<std::mutex> guard(m_lock);
                m_client = -1;
                ::close(client);
            }
        });
    }
    ~ScriptedServer()
    {
        ::shutdown(m_listener, SHUT_RDWR); // ends an accept still waiting
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (m_client >= 0)
                ::shutdown(m_client, SHUT_RDWR); // and a client that stays
        }
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    quint16 port() const { return m_port; }

private:
    void serve(int client)
    {
        if (m_greetAfterMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_greetAfterMs));
        say(client, m_greeting);
        bool answered = m_trigger.isEmpty();
        if (answered) {
            say(client, m_answer);
            if (m_hangUp)
                return;
        }
        QByteArray heard;
        char chunk[256];
        ssize_t got;
        while ((got = ::read(client, chunk, sizeof chunk)) > 0) {
            heard.append(chunk, got);
            if (answered || !heard.contains(m_trigger))
                continue;
            answered = true;
            say(client, m_answer);
            if (m_hangUp)
                return;
        }
    }
    static void say(int client, const QByteArray &bytes)
    {
        [[maybe_unused]] const ssize_t sent =
            ::write(client, bytes.constData(), size_t(bytes.size()));
    }

    QByteArray m_greeting;
    QByteArray m_trigger;
    QByteArray m_answer;
    bool m_hangUp;
    int m_greetAfterMs;
    int m_listener = -1;
    quint16 m_port = 0;
    std::mutex m_lock;
    int m_client = -1;
    std::thread m_thread;
};
