// What motor485ctl prints: one line per command, frame or port, as text or as
// one JSON object per line, and the summary that ends a run.
#pragma once

#include "bus/command_runner.h"
#include "ctl/line_diagnosis.h"
#include "protocol/bus_frames.h"
#include "serial/line_failure.h"

#include <QString>
#include <QStringList>
#include <utility>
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

// `failure`: none when the port opens.
QString portRow(int number, const QString &device, const LineFailure &failure, bool json);
QString portHeader();
// A port that did not open (`what` "not-opened") or went away ("lost"), for
// scripts reading JSON: the failure's stable name and its English text.
QString portFailureLine(const QString &what, const QString &device, const LineFailure &failure);

// What diagnose found: the line (a device or URL; empty for a number that
// names nothing), what the kernel says of it, each probe and the verdict.
struct DiagnosisReport
{
    QString line;
    int portNumber = 0;
    bool server = false;
    LineIdentity identity;
    std::vector<std::pair<QString, ProbeResult>> probes; // command word, what came back
    Diagnosis verdict;
};
// As text, several lines; as JSON, one.
QStringList diagnosisLines(const DiagnosisReport &report, bool json);
