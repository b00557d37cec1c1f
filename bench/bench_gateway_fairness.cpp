// Two clients of motor485-gateway on one bus, measured from outside: a
// flooder that sends FLOOD read-positions as fast as the broker takes them
// (in bursts, so that its lane stays full for the whole run) and an operator
// that sends STOPS stops one at a time, each after a short pause. Each
// answer is told by the client's own response topic. A stop's time is taken
// from its publish and from its arrival: when the broker hands it to a third
// client that subscribes to the set topic beside the gateway. The broker
// hands a message to all its subscribers in one pass, so the gateway has it
// then or later (behind the flood it has not read yet): from arrival counts
// the gateway's own backlog and no more than the broker's hand-over.
//
//   bench_gateway_fairness HOST PORT BASE/BUS/MOTOR FLOOD STOPS ALONE
//
// Prints "key value" lines: the operator's answer times (median, worst) in
// ms and in bus turns, from publish and from arrival (a turn: the median gap between two of the
// flooder's answers when it is alone), and the flooder's pace alone (ALONE commands at once, as
// many as its lane takes run): its answers per second.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Shared
{
    std::mutex lock;
    std::condition_variable changed;
    int subscribed = 0;
    std::vector<Clock::time_point> floodOk; // when each of the flooder's ran answers came
    int floodAnswers = 0;
    int stopAnswers = 0;
    std::vector<Clock::time_point> stopArrived; // when the spy was handed each stop
    bool stopOk = true;
    std::string floodTopic, stopTopic, setTopic;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void onSubscribe(mosquitto *, void *data, int, int, const int *, const mosquitto_property *)
{
    auto *s = static_cast<Shared *>(data);
    std::lock_guard<std::mutex> hold(s->lock);
    ++s->subscribed;
    s->changed.notify_all();
}

void onMessage(mosquitto *, void *data, const mosquitto_message *m, const mosquitto_property *)
{
    auto *s = static_cast<Shared *>(data);
    const std::string payload(static_cast<const char *>(m->payload), size_t(m->payloadlen));
    const bool ok = payload.find("\"status\":\"ok\"") != std::string::npos;
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->setTopic == m->topic) {
        if (payload.find("\"stop\"") != std::string::npos)
            s->stopArrived.push_back(Clock::now());
        return;
    }
    if (s->floodTopic == m->topic) {
        ++s->floodAnswers;
        if (ok)
            s->floodOk.push_back(Clock::now());
    } else if (s->stopTopic == m->topic) {
        ++s->stopAnswers;
        s->stopOk = s->stopOk && ok;
    }
    s->changed.notify_all();
}

mosquitto *connect(const char *host, int port, const char *id, Shared &shared)
{
    mosquitto *m = mosquitto_new(id, true, &shared);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_subscribe_v5_callback_set(m, onSubscribe);
    mosquitto_message_v5_callback_set(m, onMessage);
    if (mosquitto_connect_bind_v5(m, host, port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot connect to %s:%d\n", host, port);
        std::exit(1);
    }
    mosquitto_loop_start(m);
    return m;
}

void request(mosquitto *m, const std::string &topic, const char *payload, const std::string &reply,
             const char *client)
{
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply.c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "client", client);
    mosquitto_publish_v5(m, nullptr, topic.c_str(), int(std::strlen(payload)), payload, 1, false,
                         props);
    mosquitto_property_free_all(&props);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s HOST PORT BASE/BUS/MOTOR FLOOD STOPS ALONE\n", argv[0]);
        return 2;
    }
    const char *host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string target = argv[3];
    const int flood = std::atoi(argv[4]);
    const int stops = std::atoi(argv[5]);
    const int alone = std::atoi(argv[6]);
    const std::string bus = target.substr(0, target.rfind('/'));
    const std::string set = target + "/set";

    mosquitto_lib_init();
    Shared shared;
    shared.floodTopic = bus + "/frames/reply/bench/flood";
    shared.stopTopic = bus + "/frames/reply/bench/ops";
    shared.setTopic = set;
    mosquitto *flooder = connect(host, port, "bench-flood", shared);
    mosquitto *ops = connect(host, port, "bench-ops", shared);
    mosquitto *spy = connect(host, port, "bench-spy", shared);
    mosquitto_subscribe_v5(flooder, nullptr, shared.floodTopic.c_str(), 1, 0, nullptr);
    mosquitto_subscribe_v5(ops, nullptr, shared.stopTopic.c_str(), 1, 0, nullptr);
    mosquitto_subscribe_v5(spy, nullptr, set.c_str(), 0, 0, nullptr);
    {
        std::unique_lock<std::mutex> hold(shared.lock);
        shared.changed.wait(hold, [&] { return shared.subscribed == 3; });
    }
    const char *readPosition = R"({"command":"read-position"})";

    // Alone: the flooder's commands in one burst; its lane keeps the bus busy.
    for (int i = 0; i < alone; ++i)
        request(flooder, set, readPosition, shared.floodTopic, "flood");
    {
        std::unique_lock<std::mutex> hold(shared.lock);
        shared.changed.wait_for(hold, std::chrono::seconds(600),
                                [&] { return shared.floodAnswers >= alone; });
    }
    std::vector<Clock::time_point> aloneOk;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        aloneOk.swap(shared.floodOk);
        shared.floodAnswers = 0;
    }

    // Together: the flood in bursts of 200 every 100 ms, the stops between.
    std::atomic<bool> flooding{true};
    std::thread burst([&] {
        for (int sent = 0; sent < flood && flooding; sent += 200) {
            for (int i = 0; i < 200 && sent + i < flood; ++i)
                request(flooder, set, readPosition, shared.floodTopic, "flood");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> stopMs, fromArrivalMs;
    for (int i = 0; i < stops; ++i) {
        int before;
        {
            std::lock_guard<std::mutex> hold(shared.lock);
            before = shared.stopAnswers;
        }
        const Clock::time_point sent = Clock::now();
        request(ops, set, R"({"command":"stop"})", shared.stopTopic, "ops");
        std::unique_lock<std::mutex> hold(shared.lock);
        if (!shared.changed.wait_for(hold, std::chrono::seconds(30),
                                     [&] { return shared.stopAnswers > before; })) {
            std::fprintf(stderr, "stop %d never answered\n", i);
            return 1;
        }
        const Clock::time_point answered = Clock::now();
        stopMs.push_back(ms(answered - sent));
        // The spy is handed the stop before the gateway is: its thread may
        // only be later to say so.
        if (!shared.changed.wait_for(hold, std::chrono::seconds(5),
                                     [&] { return shared.stopArrived.size() > size_t(i); })) {
            std::fprintf(stderr, "stop %d: the spy saw %zu stops\n", i, shared.stopArrived.size());
            return 1;
        }
        fromArrivalMs.push_back(ms(answered - shared.stopArrived.back()));
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 60));
    }
    flooding = false;
    burst.join();
    std::vector<Clock::time_point> togetherOk;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        togetherOk = shared.floodOk;
    }

    auto gaps = [](const std::vector<Clock::time_point> &at) {
        std::vector<double> g;
        for (size_t i = 1; i < at.size(); ++i)
            g.push_back(ms(at[i] - at[i - 1]));
        return g;
    };
    // A turn: the flooder's answers alone come one turn apart.
    const double turnMs = median(gaps(aloneOk));
    const double aloneSpanMs = aloneOk.size() > 1 ? ms(aloneOk.back() - aloneOk.front()) : 0;
    const double alonePerS =
        aloneSpanMs > 0 ? 1000.0 * double(aloneOk.size() - 1) / aloneSpanMs : 0;
    auto worstOf = [](const std::vector<double> &v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    const double worst = worstOf(stopMs);
    const double arrivedWorst = worstOf(fromArrivalMs);
    std::printf("turn_ms %.2f\n", turnMs);
    std::printf("alone_ok %zu\n", aloneOk.size());
    std::printf("alone_per_s %.2f\n", alonePerS);
    std::printf("together_flood_ok %zu\n", togetherOk.size());
    std::printf("stops %zu\n", stopMs.size());
    std::printf("stops_all_ok %d\n", shared.stopOk ? 1 : 0);
    std::printf("stop_median_ms %.2f\n", median(stopMs));
    std::printf("stop_worst_ms %.2f\n", worst);
    std::printf("stop_median_turns %.2f\n", turnMs > 0 ? median(stopMs) / turnMs : 0);
    std::printf("stop_worst_turns %.2f\n", turnMs > 0 ? worst / turnMs : 0);
    std::printf("arrived_median_ms %.2f\n", median(fromArrivalMs));
    std::printf("arrived_worst_ms %.2f\n", arrivedWorst);
    std::printf("arrived_median_turns %.2f\n", turnMs > 0 ? median(fromArrivalMs) / turnMs : 0);
    std::printf("arrived_worst_turns %.2f\n", turnMs > 0 ? arrivedWorst / turnMs : 0);
    mosquitto_disconnect(flooder);
    mosquitto_disconnect(ops);
    mosquitto_disconnect(spy);
    mosquitto_loop_stop(flooder, false);
    mosquitto_loop_stop(ops, false);
    mosquitto_loop_stop(spy, false);
    mosquitto_destroy(flooder);
    mosquitto_destroy(ops);
    mosquitto_destroy(spy);
    mosquitto_lib_cleanup();
    return 0;
}
