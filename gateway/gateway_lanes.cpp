#include "gateway/gateway_lanes.h"

namespace {

bool isBroadcast(const GatewayJob &job)
{
    return job.code == CommandCode::ReadAddress;
}

} // namespace

bool GatewayLanes::add(const GatewayJob &job, bool *laneFull)
{
    auto lane = std::find_if(m_lanes.begin(), m_lanes.end(),
                             [&](const Lane &l) { return l.key == job.lane; });
    const bool full = lane != m_lanes.end() && int(lane->jobs.size()) >= m_perLane;
    if (laneFull)
        *laneFull = full;
    if (full || m_size >= m_perBus)
        return false;
    if (lane == m_lanes.end()) {
        // A client that had nothing waiting takes the next turn: an
        // operator's stop beside a flood waits for the running command
        // alone. Only one newcomer at a time does; one that comes while
        // another still waits for its first turn goes last, so a client
        // that takes a new name for every request cannot keep the others
        // waiting.
        const bool newcomerWaits = std::any_of(m_lanes.begin(), m_lanes.end(),
                                               [](const Lane &l) { return !l.served; });
        if (m_cursor >= m_lanes.size())
            m_cursor = 0;
        const auto at = m_lanes.begin() + std::ptrdiff_t(m_cursor);
        lane = m_lanes.insert(at, Lane{job.lane, {}, false});
        if (newcomerWaits)
            ++m_cursor;
    }
    lane->jobs.push_back(job);
    ++m_size;
    return true;
}

GatewayJob GatewayLanes::takeFrom(std::size_t lane, std::size_t at)
{
    m_lanes[lane].served = true;
    std::deque<GatewayJob> &jobs = m_lanes[lane].jobs;
    GatewayJob job = std::move(jobs[at]);
    jobs.erase(jobs.begin() + std::ptrdiff_t(at));
    --m_size;
    if (jobs.empty()) {
        m_lanes.erase(m_lanes.begin() + std::ptrdiff_t(lane));
        if (m_cursor > lane)
            --m_cursor;
    }
    if (m_cursor >= m_lanes.size())
        m_cursor = 0;
    return job;
}

std::optional<GatewayJob> GatewayLanes::takeNext()
{
    if (m_lanes.empty())
        return std::nullopt;
    if (m_cursor >= m_lanes.size())
        m_cursor = 0;
    for (std::size_t step = 0; step < m_lanes.size(); ++step) {
        const std::size_t lane = (m_cursor + step) % m_lanes.size();
        const std::deque<GatewayJob> &jobs = m_lanes[lane].jobs;
        const auto next = std::find_if(jobs.begin(), jobs.end(),
                                       [](const GatewayJob &job) { return !isBroadcast(job); });
        if (next == jobs.end())
            continue;
        // The lane after this one has the next turn (this one may go).
        const std::size_t lanes = m_lanes.size();
        GatewayJob job = takeFrom(lane, std::size_t(next - jobs.begin()));
        m_cursor = m_lanes.size() < lanes ? lane : lane + 1;
        if (m_cursor >= m_lanes.size())
            m_cursor = 0;
        return job;
    }
    // Only broadcasts wait: the oldest of the lane in turn.
    const std::size_t lane = m_cursor;
    const std::size_t lanes = m_lanes.size();
    GatewayJob job = takeFrom(lane, 0);
    m_cursor = m_lanes.size() < lanes ? lane : lane + 1;
    if (m_cursor >= m_lanes.size())
        m_cursor = 0;
    return job;
}

QList<GatewayJob> GatewayLanes::takeExpired()
{
    QList<GatewayJob> expired;
    for (std::size_t lane = m_lanes.size(); lane-- > 0;) {
        std::deque<GatewayJob> &jobs = m_lanes[lane].jobs;
        for (std::size_t at = jobs.size(); at-- > 0;)
            if (jobs[at].deadline.hasExpired())
                expired.prepend(takeFrom(lane, at));
        // takeFrom() may have dropped the lane: the index below stays valid.
    }
    return expired;
}

QList<GatewayJob> GatewayLanes::takeAll()
{
    QList<GatewayJob> all;
    while (std::optional<GatewayJob> job = takeNext())
        all.append(std::move(*job));
    return all;
}

bool GatewayLanes::contains(bool (*what)(const GatewayJob &)) const
{
    return std::any_of(m_lanes.begin(), m_lanes.end(), [&](const Lane &lane) {
        return std::any_of(lane.jobs.begin(), lane.jobs.end(), what);
    });
}

std::optional<qint64> GatewayLanes::nextDeadlineMs() const
{
    std::optional<qint64> least;
    for (const Lane &lane : m_lanes)
        for (const GatewayJob &job : lane.jobs)
            if (!job.deadline.isForever()) {
                const qint64 ms = job.deadline.remainingTime();
                if (!least || ms < *least)
                    least = ms;
            }
    return least;
}
