/*
 * Makes and removes the symbolic links for a set of ports. create checks every name, then makes
 * the links one by one and records each in m_links; remove works from that record, so it serves as
 * rollback, cleanup and reset alike. File system errors come back through error codes, not
 * exceptions.
 */
#include "sim/port_links.h"

#include <filesystem>

namespace fs = std::filesystem;

bool PortLinks::create(const std::string &dir, const std::vector<int> &ports,
                       const std::string &target, std::string &error)
{
    // Has to run before m_dir and m_target change, because it needs the old values to undo an
    // earlier create.
    remove();
    m_dir = dir;
    m_target = target;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        m_createdDir = fs::create_directories(dir, ec);
        if (ec) {
            error = "cannot create folder " + dir + ": " + ec.message();
            return false;
        }
    }

    auto linkPath = [&](int port) { return fs::path(dir) / ("com" + std::to_string(port)); };
    // Check every name first, so that a refusal leaves the folder as it was.
    for (int port : ports) {
        // symlink_status looks at the link itself, so a stale link whose target is gone still
        // counts as a link.
        const fs::file_status status = fs::symlink_status(linkPath(port), ec);
        if (fs::exists(status) && !fs::is_symlink(status)) {
            error = linkPath(port).string() + " exists and is not a link; not touching it";
            remove();
            return false;
        }
    }

    for (int port : ports) {
        const fs::path link = linkPath(port);
        if (fs::is_symlink(fs::symlink_status(link, ec))) {
            // create_symlink fails on a name that exists, so the stale link must go first.
            fs::remove(link, ec);
            ++m_replaced;
        }
        fs::create_symlink(target, link, ec);
        if (ec) {
            error = "cannot create link " + link.string() + ": " + ec.message();
            remove();
            return false;
        }
        // Recorded only once made, so a rollback skips names not reached yet.
        m_links.push_back(link.string());
    }
    return true;
}

void PortLinks::remove()
{
    std::error_code ec;
    for (const std::string &link : m_links) {
        // Another simulator may have taken the name over since; leave its link.
        if (fs::read_symlink(link, ec) == fs::path(m_target))
            fs::remove(link, ec);
    }
    // With the record empty, a second call removes no links.
    m_links.clear();
    if (m_createdDir)
        fs::remove(m_dir, ec); // only succeeds when empty
    m_createdDir = false;
}
