/*
 * Passes lines from the callers to one writer thread through a queue under a mutex. append adds a
 * line and wakes the thread; run swaps the whole queue out and writes it as one text. The thread
 * starts only if the file opened, and the destructor joins it before closing the descriptor it
 * writes to. After a failed write the thread still empties the queue, so the queue does not pile
 * up in memory.
 */
#include "app/log_writer.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#ifndef Q_OS_WIN
#include <pthread.h>
#endif

namespace {

#ifdef Q_OS_WIN
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_BINARY; // bytes as they are
#else
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
#endif

} // namespace

LogWriter::LogWriter(const QString &path) : m_path(path)
{
    do {
        m_fd = ::open(QFile::encodeName(path).constData(), kOpenFlags, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        reportOnce(errno);
        return;
    }
    m_thread = std::thread(&LogWriter::run, this);
}

LogWriter::~LogWriter()
{
    if (m_thread.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

void LogWriter::append(std::string line)
{
    // Needs no lock: the descriptor is settled in the constructor and does not change before the
    // destructor.
    if (m_fd < 0)
        return;
    line += '\n';
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
}

void LogWriter::run()
{
#ifndef Q_OS_WIN
    // A pipe whose reader went away fails the write with EPIPE; the signal
    // that comes with it must not end the program. (Windows has no such signal.)
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif

    std::deque<std::string> batch;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition is tested before sleeping, so a line queued before the thread got here
            // is not missed.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            batch.swap(m_queue);
            // Read under the same lock as the swap: once the flag is seen, the lines queued before
            // it are already in this batch and are written before the return.
            stopping = m_stopping;
        }
        // The lock is free while the disk works.
        std::string text;
        for (std::string &line : batch)
            text += line;
        batch.clear();
        const char *next = text.data();
        std::size_t left = text.size();
        while (left > 0 && !m_failed) {
            const ssize_t put = ::write(m_fd, next, left);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                // A write that returns 0 sets no errno, so a full disk is reported in its place.
                reportOnce(put < 0 ? errno : ENOSPC);
                m_failed = true;
                break;
            }
            // A write may take only a part: if 60 of 100 bytes go, the next round starts at byte
            // 60 with 40 left.
            next += put;
            left -= std::size_t(put);
        }
        if (stopping)
            return;
    }
}

void LogWriter::reportOnce(int error)
{
    std::fprintf(stderr,
                 "motor485: the traffic log %s cannot be written (%s); nothing more is logged\n",
                 QFile::encodeName(m_path).constData(), std::strerror(error));
    std::fflush(stderr);
}
