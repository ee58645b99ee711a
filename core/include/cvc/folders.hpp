// Folders listed and removed by system calls alone, names as the file system has them
// (bytes): callable without the interpreter.
#pragma once

#include <string>
#include <vector>

namespace cvc {

// The names in the folder `dir` (a link to one is followed; "." and ".." left out) into
// `names`: 0, or the errno of what failed.
int list_folder(const std::string &dir, std::vector<std::string> &names);

// Removes what lies at `path`: a folder with everything in it, anything else (a link
// included) itself; nothing there is no error. 0, or the errno of what failed, with the path
// it failed on in `failed`. Every descriptor it opens is closed before it returns.
int remove_tree(const std::string &path, std::string &failed);

} // namespace cvc
