// Descriptors a library opens without close-on-exec (curl's and libmosquitto's socket pairs)
// get it here: every descriptor that came into being while a NewDescriptorsCloseOnExec lived is
// close-on-exec once it ends, so that no program the runner starts holds one of them.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <set>

namespace sim {

class NewDescriptorsCloseOnExec {
  public:
    NewDescriptorsCloseOnExec() : before_(open_descriptors()) {}
    ~NewDescriptorsCloseOnExec() {
        for (int fd : open_descriptors()) {
            if (before_.count(fd) == 0) {
                ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
            }
        }
    }
    NewDescriptorsCloseOnExec(const NewDescriptorsCloseOnExec&) = delete;
    NewDescriptorsCloseOnExec& operator=(const NewDescriptorsCloseOnExec&) = delete;

  private:
    static std::set<int> open_descriptors() {
        std::set<int> out;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            // Not the listing's own descriptor: its number is free again once it is closed.
            const int own = ::dirfd(d);
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) {
                    out.insert(std::atoi(e->d_name));
                }
            }
            ::closedir(d);
        }
        return out;
    }
    std::set<int> before_;
};

}  // namespace sim
