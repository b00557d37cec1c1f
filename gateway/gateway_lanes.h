// The commands that wait for one bus, kept in one lane per client so that a
// client that floods the bus cannot keep another out: the bus takes the
// lanes in turn, one job from each. A lane holds at most `perLane` jobs and
// the bus at most `perBus` in all lanes; a lane that empties is dropped, so
// the number of lanes is bounded by the jobs that wait. A lane that comes
// new takes the next turn, unless another new one still waits for its first.
//
// Within a lane the jobs keep their order, except that the broadcast
// read-address (answered by every motor) goes only once nothing else waits
// in any lane.
#pragma once

#include "gateway/gateway_job.h"

#include <QList>
#include <algorithm>
#include <QString>
#include <deque>
#include <optional>
#include <vector>

class GatewayLanes
{
public:
    GatewayLanes(int perLane, int perBus) : m_perLane(perLane), m_perBus(perBus) {}

    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    int laneCount() const { return int(m_lanes.size()); }
    int perLane() const { return m_perLane; }
    int perBus() const { return m_perBus; }

    // False when the job's lane or the bus is full; `laneFull` then tells which.
    bool add(const GatewayJob &job, bool *laneFull = nullptr);
    // The next job in turn, none when nothing waits.
    std::optional<GatewayJob> takeNext();
    // Every job whose deadline has passed, out of its lane.
    QList<GatewayJob> takeExpired();
    QList<GatewayJob> takeAll();
    bool contains(bool (*what)(const GatewayJob &)) const;
    // The least time in ms until a waiting job's deadline passes; none when
    // no job waits with one.
    std::optional<qint64> nextDeadlineMs() const;

private:
    struct Lane
    {
        QString key;
        std::deque<GatewayJob> jobs;
        bool served = false; // has had a turn
    };
    GatewayJob takeFrom(std::size_t lane, std::size_t at);

    int m_perLane;
    int m_perBus;
    int m_size = 0;
    std::vector<Lane> m_lanes;
    std::size_t m_cursor = 0; // the lane whose turn is next
};
