// Clients of motor485-gateway, measured from outside: each client sends one
// command, waits for its answer on the motor's response topic, then sends the
// next. Every answer is matched to its request by the transaction: an answer
// that is not the one awaited, one that comes twice or one that never comes
// is counted, not waited for forever.
//
//   bench_gateway HOST PORT CLIENTS COMMANDS TARGET...
//     TARGET: BASE/BUS/MOTOR; client k drives TARGET k modulo their number
//
// Prints one "key value" line per figure: round trips (median, p99, in ms,
// from the publish to the answer's arrival), commands answered, errors,
// wrong or doubled answers, the unanswered, and the wall time.
#include <QJsonDocument>
#include <QJsonObject>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerLimit = std::chrono::seconds(10);

struct Client
{
    std::string id;
    std::string setTopic;
    std::string responseTopic;
    std::mutex lock;
    std::condition_variable changed;
    bool subscribed = false;
    std::string awaited; // the transaction in flight; empty when none
    bool answered = false;
    int ok = 0;
    int errors = 0;
    int wrong = 0; // an answer to none of ours in flight, or a second one
    std::vector<std::string> seen;
    std::vector<double> roundTripsMs;
    Clock::time_point sentAt;
};

void onSubscribe(mosquitto *, void *data, int, int, const int *)
{
    auto *client = static_cast<Client *>(data);
    std::lock_guard<std::mutex> hold(client->lock);
    client->subscribed = true;
    client->changed.notify_all();
}

void onMessage(mosquitto *, void *data, const mosquitto_message *message)
{
    auto *client = static_cast<Client *>(data);
    const auto arrived = Clock::now();
    const QJsonObject answer =
        QJsonDocument::fromJson(QByteArray(static_cast<const char *>(message->payload),
                                           message->payloadlen))
            .object();
    const std::string transaction = answer.value(QStringLiteral("transaction")).toString().toStdString();
    // Other clients' answers come on the same topic; ours carry our id.
    if (transaction.rfind(client->id + "-", 0) != 0)
        return;
    std::lock_guard<std::mutex> hold(client->lock);
    if (transaction != client->awaited || client->answered) {
        ++client->wrong;
        return;
    }
    client->answered = true;
    client->roundTripsMs.push_back(
        std::chrono::duration<double, std::milli>(arrived - client->sentAt).count());
    if (answer.value(QStringLiteral("status")).toString() == QLatin1String("ok"))
        ++client->ok;
    else
        ++client->errors;
    client->changed.notify_all();
}

// Runs one client's commands; false when the broker could not be used.
bool drive(Client &client, const char *host, int port, int commands)
{
    mosquitto *mosq = mosquitto_new(client.id.c_str(), true, &client);
    if (!mosq)
        return false;
    std::unique_ptr<mosquitto, void (*)(mosquitto *)> owned(mosq, mosquitto_destroy);
    mosquitto_subscribe_callback_set(mosq, onSubscribe);
    mosquitto_message_callback_set(mosq, onMessage);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq, host, port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS)
        return false;
    mosquitto_subscribe(mosq, nullptr, client.responseTopic.c_str(), 1);
    {
        std::unique_lock<std::mutex> hold(client.lock);
        if (!client.changed.wait_for(hold, kAnswerLimit, [&] { return client.subscribed; }))
            return false;
    }
    for (int i = 0; i < commands; ++i) {
        const std::string transaction = client.id + "-" + std::to_string(i);
        const std::string payload =
            R"({"command":"read-position","transaction":")" + transaction + R"("})";
        {
            std::lock_guard<std::mutex> hold(client.lock);
            client.awaited = transaction;
            client.answered = false;
            client.sentAt = Clock::now();
        }
        mosquitto_publish(mosq, nullptr, client.setTopic.c_str(), int(payload.size()),
                          payload.data(), 1, false);
        std::unique_lock<std::mutex> hold(client.lock);
        client.changed.wait_for(hold, kAnswerLimit, [&] { return client.answered; });
    }
    // Late or doubled answers still count against us.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    return true;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = std::clamp<std::size_t>(std::size_t(std::ceil(share * values.size())), 1,
                                              values.size());
    return values[rank - 1];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_gateway HOST PORT CLIENTS COMMANDS BASE/BUS/MOTOR...\n");
        return 2;
    }
    const char *host = argv[1];
    const int port = std::atoi(argv[2]);
    const int clientCount = std::atoi(argv[3]);
    const int commands = std::atoi(argv[4]);
    const std::vector<std::string> targets(argv + 5, argv + argc);

    mosquitto_lib_init();
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < clientCount; ++k) {
        auto client = std::make_unique<Client>();
        const std::string &target = targets[std::size_t(k) % targets.size()];
        client->id = "bench" + std::to_string(k);
        client->setTopic = target + "/set";
        client->responseTopic = target + "/response";
        clients.push_back(std::move(client));
    }
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    std::vector<char> usable(clients.size(), 0);
    for (std::size_t k = 0; k < clients.size(); ++k)
        threads.emplace_back([&, k] { usable[k] = drive(*clients[k], host, port, commands); });
    for (std::thread &thread : threads)
        thread.join();
    const double wallS = std::chrono::duration<double>(Clock::now() - started).count();
    mosquitto_lib_cleanup();

    std::vector<double> all;
    int ok = 0, errors = 0, wrong = 0, unusable = 0;
    for (std::size_t k = 0; k < clients.size(); ++k) {
        const Client &client = *clients[k];
        all.insert(all.end(), client.roundTripsMs.begin(), client.roundTripsMs.end());
        ok += client.ok;
        errors += client.errors;
        wrong += client.wrong;
        unusable += usable[k] ? 0 : 1;
    }
    const int sent = clientCount * commands;
    std::printf("gateway_commands %d\n", sent);
    std::printf("gateway_ok %d\n", ok);
    std::printf("gateway_errors %d\n", errors);
    std::printf("gateway_wrong %d\n", wrong);
    std::printf("gateway_unanswered %d\n", sent - ok - errors);
    std::printf("gateway_clients_failed %d\n", unusable);
    std::printf("gateway_rtt_median_ms %.3f\n", percentile(all, 0.5));
    std::printf("gateway_rtt_p99_ms %.3f\n", percentile(all, 0.99));
    std::printf("gateway_wall_s %.3f\n", wallS);
    return unusable == 0 && wrong == 0 && ok + errors == sent ? 0 : 1;
}
