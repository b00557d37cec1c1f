// The links com1 ... com255 in the port folder, all pointing to the one
// pseudo-terminal; the tool opens port n as <folder>/com<n>.
#pragma once

#include <string>
#include <vector>

class PortLinks
{
public:
    PortLinks() = default;
    ~PortLinks() { remove(); }
    PortLinks(const PortLinks &) = delete;
    PortLinks &operator=(const PortLinks &) = delete;

    // Creates the folder if missing and one link per port. A link left behind
    // by an earlier run that was killed is replaced; any other file of that
    // name is an error. On failure the links made so far are removed again.
    bool create(const std::string &dir, const std::vector<int> &ports, const std::string &target,
                std::string &error);

    // Removes the links that still point to our target, and the folder if it
    // was ours and is now empty.
    void remove();

    int replacedStale() const { return m_replaced; }

private:
    std::string m_dir;
    std::string m_target;
    std::vector<std::string> m_links;
    bool m_createdDir = false;
    int m_replaced = 0;
};
