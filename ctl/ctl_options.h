// motor485ctl's command line, parsed into plain values. Parsing never prints
// or exits, so the rules can be tested row by row.
//
// The field options take the texts that the window's fields admit (hex digits
// for the address, 0..255 for channel and count), and the frame reads them
// through the same code as the window.
#pragma once

#include "bus/command_words.h"
#include "protocol/command_frame.h"
#include "serial/echo_filter.h"

#include <QString>
#include <QStringList>
#include <optional>

constexpr int kDefaultTimeoutMs = 500;
constexpr int kDefaultRetries = 2;
constexpr int kMaxTimeoutMs = 3'600'000;
constexpr int kMaxRetries = 1000;

struct CtlOptions
{
    enum class Action { Command, Monitor, Ports, Diagnose, Help, Version };
    Action action = Action::Help;
    QString word; // the command as typed: "open", "read-address", ...
    CommandCode code = CommandCode::ReadPosition;
    std::optional<int> port; // --port
    QString device;          // --device
    QString address = QString::fromUtf16(kStartAddressText);
    QString channel = QString::fromUtf16(kStartChannelText);
    QString count = QString::fromUtf16(kStartCountText);
    int timeoutMs = kDefaultTimeoutMs;
    int retries = kDefaultRetries;
    bool repeatGiven = false; // a run of several commands: ends with a summary
    int repeat = 1;           // 0: until interrupted
    int intervalMs = 0;
    bool json = false;
    EchoSetting echo = EchoSetting::Auto; // --echo
};

struct ParsedCtlOptions
{
    CtlOptions options;
    QString error; // empty when the command line is good
};

// `args` excludes the program name.
ParsedCtlOptions parseCtlOptions(const QStringList &args);

QString ctlHelpText();
QString ctlVersionText();
