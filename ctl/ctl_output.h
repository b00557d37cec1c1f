// What motor485ctl prints: one line per command, frame or port, as text or as
// one JSON object per line, and the summary that ends a run.
#pragma once

#include "ctl/command_runner.h"
#include "protocol/bus_frames.h"

#include <QString>
#include <vector>

struct RunSummary
{
    int commands = 0; // finished ones; an interrupted command is not counted
    int replied = 0;
    int retries = 0;  // tries beyond the first, over all commands
    int rejected = 0; // pieces of bytes that made no valid reply
    bool interrupted = false;
    std::vector<double> roundTripsMs;
};

// Nearest rank: the smallest value with at least `share` of the values at or below it.
double percentile(std::vector<double> values, double share);

QString commandLine(const QString &word, const CommandOutcome &outcome, bool json);
QString summaryLine(const RunSummary &summary, bool json);
// Bytes that came between two commands, belonging to neither.
QString strayLine(const std::vector<std::uint8_t> &bytes, bool json);

// The monitor: one piece of what was seen, at `timeUs` since the start.
QString monitorLine(qint64 timeUs, const BusPiece &piece, bool json);
struct MonitorSummary
{
    int replies = 0;
    int commands = 0;
    int strayBytes = 0;
};
QString monitorSummaryLine(const MonitorSummary &summary, bool json);

// `reason` empty when the port opens.
QString portRow(int number, const QString &device, bool opens, const QString &reason, bool json);
QString portHeader();
