#include "cvc/folders.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvc {

namespace {

// The open folder `name` in `parent` (a descriptor, or AT_FDCWD), through a link only when
// `follow`.
DIR *open_folder(int parent, const char *name, bool follow = false) {
    int fd;
    do
        fd = ::openat(parent, name,
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return dir;
}

bool is_dot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Deeper than this a tree is refused: each level holds a descriptor and a stack frame.
constexpr int kMaxDepth = 512;

// The names in the open folder `dir` into `names`: 0, or the errno of the read.
int read_names(DIR *dir, std::vector<std::string> &names) {
    for (;;) {
        errno = 0;
        struct dirent *entry = ::readdir(dir);
        if (!entry)
            return errno;
        if (!is_dot(entry->d_name))
            names.emplace_back(entry->d_name);
    }
}

int remove_in(int parent, const std::string &name, const std::string &path, int depth,
              std::string &failed);

// Empties the open folder `dir` (at `path`).
int empty_folder(DIR *dir, const std::string &path, int depth, std::string &failed) {
    std::vector<std::string> names;
    if (const int error = read_names(dir, names); error != 0) {
        failed = path;
        return error;
    }
    for (const std::string &name : names)
        if (const int error = remove_in(::dirfd(dir), name, path + "/" + name, depth, failed);
            error != 0)
            return error;
    return 0;
}

// Removes the entry `name` of the folder `parent` (AT_FDCWD: `name` is a path), at `path`.
int remove_in(int parent, const std::string &name, const std::string &path, int depth,
              std::string &failed) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    const int refused = errno;
    // A folder: EISDIR on Linux, EPERM by POSIX (also a file that may not be removed).
    if (refused != EISDIR && refused != EPERM) {
        failed = path;
        return refused;
    }
    if (depth >= kMaxDepth) {
        failed = path;
        return ENAMETOOLONG;
    }
    DIR *dir = open_folder(parent, name.c_str());
    if (!dir) {
        if (errno == ENOENT)
            return 0;
        const int error = errno == ENOTDIR || errno == ELOOP ? refused : errno;
        failed = path;
        return error;
    }
    const int error = empty_folder(dir, path, depth + 1, failed);
    ::closedir(dir);
    if (error != 0)
        return error;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failed = path;
        return errno;
    }
    return 0;
}

} // namespace

int list_folder(const std::string &dir, std::vector<std::string> &names) {
    DIR *listing = open_folder(AT_FDCWD, dir.c_str(), true);
    if (!listing)
        return errno;
    const int error = read_names(listing, names);
    ::closedir(listing);
    return error;
}

int remove_tree(const std::string &path, std::string &failed) {
    return remove_in(AT_FDCWD, path, path, 0, failed);
}

} // namespace cvc
