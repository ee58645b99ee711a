// The column store: the schema of its datasets and one locked bcolz container per symbol.
#include "cvt/call.hpp"
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/entries.hpp"
#include "cvt/files.hpp"
#include "cvt/imports.hpp"
#include "cvt/threads.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

using cvt::global;

py::list names(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *s : items)
        out.append(py::str(s));
    return out;
}

py::list concat(py::list a, std::initializer_list<const char *> tail) {
    py::list out;
    for (auto item : a)
        out.append(item);
    for (const char *s : tail)
        out.append(py::str(s));
    return out;
}

py::dict entry(py::list fields, const char *index = nullptr) {
    py::dict d;
    d[CVT_STR("fields")] = fields;
    if (index)
        d[CVT_STR("index")] = py::str(index);
    return d;
}

// A text dataset: `date` as float, then the given columns of one text type each.
py::dict text_entry(std::initializer_list<const char *> columns, const char *type) {
    py::list fields = names({"date"});
    py::list dtype;
    dtype.append(py::make_tuple("date", "float"));
    for (const char *c : columns) {
        fields.append(py::str(c));
        dtype.append(py::make_tuple(c, type));
    }
    py::dict d = entry(fields, "date");
    d[CVT_STR("dtype")] = dtype;
    return d;
}

py::dict name_config() {
    py::dict c;
    py::list daily_fund = names({"trade_date", "open", "high", "low", "close", "volume",
                                 "is_paused", "high_limit", "low_limit", "quote_rate",
                                 "turnover_rate", "amp_rate", "factor", "avg_price",
                                 "prev_close", "turnover"});
    c[CVT_STR("daily")] = entry(concat(daily_fund, {"is_st"}));
    c[CVT_STR("minute")] = entry(names({"trade_date", "open", "high", "low", "close", "volume",
                                        "turnover", "turnover_rate", "factor", "is_paused"}));
    c[CVT_STR("daily_fund")] = entry(daily_fund);
    c[CVT_STR("daily_futures")] =
        entry(names({"trade_date",     "open",          "high",           "low",
                     "close",          "high_limit",    "low_limit",      "volume",
                     "turnover",       "change",        "change1",        "quote_rate",
                     "open_interest",  "avg_price",     "settle",         "prev_settle",
                     "pos_change",     "amp_rate",      "prev_close",     "main_contract",
                     "buy_margin",     "sell_margin",   "flat_fee",       "float_fee",
                     "float_today",    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin",
                     "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"}));
    c[CVT_STR("minute_futures")] =
        entry(names({"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                     "in_size", "deal_cnt", "open_interest"}));
    auto repo = [] {
        return names({"trade_date", "open", "high", "low", "close", "volume", "quote_rate",
                      "factor", "prev_close", "turnover"});
    };
    c[CVT_STR("daily_repo")] = entry(repo());
    c[CVT_STR("minute_repo")] = entry(repo());
    c[CVT_STR("daily_option")] =
        entry(names({"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close",
                     "change", "change1", "quote_rate", "volume", "turnover", "delta",
                     "implied_volatility", "exercise_amount"}),
              "date");
    c[CVT_STR("minute_option")] =
        entry(names({"trade_date", "prev_close", "open", "high", "low", "close", "avg_price",
                     "quote_rate", "quote", "volume", "volume_num", "turnover"}));
    c[CVT_STR("daily_metal")] =
        entry(names({"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume",
                     "turnover", "change", "change_rate"}));
    c[CVT_STR("minute_metal")] =
        entry(names({"trade_date", "open", "high", "low", "close", "volume", "turnover"}));
    auto forex = [] { return names({"trade_date", "open", "high", "low", "close"}); };
    c[CVT_STR("daily_forex")] = entry(forex());
    c[CVT_STR("minute_forex")] = entry(forex());
    c[CVT_STR("fund_net_value")] =
        entry(names({"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
                     "seven_day_annual_rate_return", "size"}),
              "date");
    c[CVT_STR("fund_ota_fee")] =
        entry(names({"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order",
                     "value_downlimit", "value_uplimit", "holding_down_limit", "holding_up_limit",
                     "fee_rate", "fee_per"}),
              "date");
    c[CVT_STR("fund_ota_quota")] =
        entry(names({"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount",
                     "append_low_amount", "include_fee", "first_low_share", "is_latest",
                     "append_low_share", "high_amount", "high_share", "exchange"}),
              "date");
    c[CVT_STR("fund_ota_status")] =
        entry(names({"date", "trade_type", "status_type", "charge_mode", "money"}), "date");
    c[CVT_STR("index_stocks")] = text_entry({"stock_symbols"}, "<U70000");
    c[CVT_STR("symbol_industry")] = text_entry(
        {"industryid1", "industryid2", "industryid3", "s_industryid1", "s_industryid2",
         "s_industryid3", "c_industryid", "c_industryid2", "ci_industryid1", "ci_industryid2",
         "ci_industryid3", "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4"},
        "<U21");
    c[CVT_STR("concept_stocks")] = text_entry({"stock_symbols"}, "<U20000");
    c[CVT_STR("industry_stocks")] = text_entry({"stock_symbols"}, "<U6000");
    c[CVT_STR("index_weight")] = text_entry({"symbol_weight"}, "<U65000");
    c[CVT_STR("mtss")] =
        entry(names({"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value",
                     "sec_sell_value", "sec_refund_value", "fin_sec_value", "fin_margin", "cost"}),
              "date");
    c[CVT_STR("money_flow")] = entry(
        names({"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m",
               "pas_buy_m", "act_sell_xl", "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m",
               "pas_sell_m", "buy_l", "sell_l", "dde_l", "net_flow_rate", "l_net_value"}),
        "date");
    py::list tick = names({"trade_date", "prev_close", "open", "high", "low", "current",
                           "volume", "amount", "cjcs"});
    auto levels = [&](char side, int from, int to) {
        for (int i = from; i <= to; ++i)
            for (const char *kind : {"p", "v"})
                tick.append(py::str(std::string(1, side) + std::to_string(i) + "_" + kind));
    };
    levels('b', 1, 5);
    levels('a', 1, 5);
    levels('b', 6, 10);
    levels('a', 6, 10);
    for (const char *s : {"total_bid", "average_bid", "total_ask", "average_ask"})
        tick.append(py::str(s));
    c[CVT_STR("tick")] = entry(tick);
    return c;
}

// A name that would leave its directory: refused before any path is built.
void check_name(py::handle name, const char *what) {
    if (!PyUnicode_Check(name.ptr()))
        return;
    std::string s = name.cast<std::string>();
    bool bad =
        s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos ||
        s.find('/') != std::string::npos ||
        cvt::truthy(global(CVT_STR("os")).attr(CVT_STR("path")).attr(CVT_STR("isabs"))(name));
    py::object altsep = global(CVT_STR("os")).attr(CVT_STR("altsep"));
    if (!bad && !altsep.is_none() && s.find(altsep.cast<std::string>()) != std::string::npos)
        bad = true;
    if (bad)
        cvt::raise(PyExc_ValueError, std::string("invalid ") + what + " name: " +
                                         py::repr(name).cast<std::string>());
}

// Runs `work` while the lock is held; the lock is released on the way out, errors included,
// and its release never hides an error of the work.
py::object guarded(py::object lk, const std::function<py::object()> &work) {
    lk.attr(CVT_STR("__enter__"))();
    py::object result;
    try {
        result = work();
    } catch (py::error_already_set &e) {
        py::object type = e.type(), value = e.value(), tb = e.trace();
        lk.attr(CVT_STR("__exit__"))(type, value ? value : py::none(), tb ? tb : py::none());
        throw;
    }
    lk.attr(CVT_STR("__exit__"))(py::none(), py::none(), py::none());
    return result;
}

// ---- what bcolz trusts ------------------------------------------------------------------
// bcolz opens a container's files by name and believes what they say: a FIFO there blocks it
// for good, a link to a device is read without end, a chunk length or atom size of 0 divides
// by zero, and an object dtype over numeric chunks crashes the process once the container is
// freed. So before bcolz sees a container, every file it will open is checked to be a regular
// file (a link is refused, as in the journal) of bounded size, every directory a directory
// (a link to one elsewhere, another disk, is followed), and the metadata to hold values bcolz
// can live with. Where bcolz's own open raised a particular error for what is refused, the
// refusal is of that type too.

const long long MAX_META = 1LL << 20;  // sizes, the column names, a journal's manifest
const long long MAX_CHUNK = 1LL << 30; // one chunk, compressed or not
// JSON whose size bcolz's writer does not bound (the caller's attributes; the storage, whose
// default value of a raw-void dtype is as long as an item), read whole by bcolz: no real
// container comes near, and a sparse file cannot have it read without end.
const long long MAX_WHOLE = 1LL << 30;
const int MAX_DIMS = 32;               // numpy's own limit on dimensions

const char *const MISSING = "missing";

struct Problem {
    std::string path, why;    // `why` empty: nothing wrong
    PyObject *like = nullptr; // what bcolz raised for it, when not only ValueError
};

// A FIFO, device or socket where bcolz opens a file; bcolz's open of a directory there raised
// IsADirectoryError.
Problem not_regular(const std::string &path, mode_t mode) {
    return {path, "not a regular file", S_ISDIR(mode) ? PyExc_IsADirectoryError : nullptr};
}

py::object fs_name(const std::string &path) {
    return cvt::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), path.size()));
}

// A ValueError that is also a `like` and reads as the refusing message, so that callers who
// caught what bcolz raised for the same file still catch the refusal. One type per `like`.
py::object refusal_type(py::handle like) {
    py::dict made = py::reinterpret_borrow<py::dict>(CVT_ONCE(py::dict()));
    PyObject *found = PyDict_GetItemWithError(made.ptr(), like.ptr()); // borrowed: taken at once
    if (found)
        return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred())
        throw py::error_already_set();
    py::dict body;
    body[CVT_STR("__module__")] = py::str("corvane.mod.zelmo.utils.zmbcolz");
    // KeyError's own would quote the message.
    body[CVT_STR("__str__")] =
        py::reinterpret_borrow<py::object>(PyExc_BaseException).attr(CVT_STR("__str__"));
    py::object bases = PyObject_IsSubclass(like.ptr(), PyExc_ValueError) == 1
                           ? py::make_tuple(like)
                           : py::make_tuple(like, py::handle(PyExc_ValueError));
    py::handle metaclass(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object type = metaclass(py::str("RefusedContainerFile"), bases, body);
    made[like] = type;
    return type;
}

// `decode_error`: the JSON parser's own error, whose document and position the refusal keeps.
[[noreturn]] void refuse_file(const std::string &path, const std::string &why,
                              PyObject *like = nullptr, py::handle decode_error = py::handle()) {
    py::str message("refusing the column container file " +
                    py::repr(fs_name(path)).cast<std::string>() + ": " + why);
    if (!like)
        cvt::raise(PyExc_ValueError, message);
    py::object type = refusal_type(like);
    py::object error = decode_error
                           ? type(message, decode_error.attr(CVT_STR("doc")),
                                  decode_error.attr(CVT_STR("pos")))
                           : type(message);
    error.attr(CVT_STR("args")) = py::make_tuple(message);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// A missing file fails as bcolz's own open of it would; anything else is refused.
[[noreturn]] void refuse(const Problem &problem) {
    if (problem.why != MISSING)
        refuse_file(problem.path, problem.why, problem.like);
    cvt::raise_os_error(PyExc_FileNotFoundError, ENOENT, "No such file or directory",
                        fs_name(problem.path));
}

// `path` must be a directory, or a link to one anywhere (the files read in it are checked as
// any others). bcolz reports a `data` that is none as an OSError, the rest by the open of a
// file inside: NotADirectoryError. A link loop fails at once. Without the GIL.
Problem check_directory(const std::string &path, bool data) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return {path, "not a directory", data ? PyExc_OSError : PyExc_NotADirectoryError};
    }
    if (errno == ENOENT && ::lstat(path.c_str(), &info) != 0)
        return {path, MISSING};
    if (errno == ENOENT) // a link to nothing
        return {path, "a link to nothing", PyExc_OSError};
    if (errno == ELOOP)
        return {path, "a loop of links", PyExc_OSError};
    return {path, "cannot be read", PyExc_OSError};
}

// The whole regular file `path`, at most `limit` bytes, into `out`. Without the GIL.
Problem read_small(const std::string &path, long long limit, std::string &out) {
    struct stat info;
    cvt::Opened found;
    int fd = cvt::open_regular_fd(path.c_str(), info, found);
    switch (found) {
    case cvt::Opened::file:
        break;
    case cvt::Opened::missing:
        return {path, MISSING};
    case cvt::Opened::link:
        return {path, "a link"};
    case cvt::Opened::special:
        return not_regular(path, info.st_mode);
    default:
        return {path, "cannot be read", PyExc_OSError};
    }
    Problem problem;
    if (info.st_size > limit) {
        problem = {path, "too large"};
    } else {
        // Room for what fstat saw and one byte more, to notice a file that grew past `limit`.
        out.resize(static_cast<size_t>(info.st_size) + 1);
        size_t got = 0;
        while (got <= static_cast<size_t>(limit)) {
            if (got == out.size())
                out.resize(std::min<size_t>(2 * got, static_cast<size_t>(limit) + 1));
            ssize_t n = ::read(fd, &out[got], out.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                problem = {path, "cannot be read", PyExc_OSError};
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        if (problem.why.empty() && got > static_cast<size_t>(limit))
            problem = {path, "too large"};
    }
    ::close(fd);
    return problem;
}

// A file bcolz opens but this check does not read: regular, not a link, at most `limit`
// bytes; `too_large` is what bcolz's read of a larger one raised. Without the GIL.
Problem check_regular(const std::string &path, long long limit, PyObject *too_large = nullptr) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {path, MISSING};
        return {path, "cannot be read", PyExc_OSError};
    }
    if (S_ISLNK(info.st_mode))
        return {path, "a link"};
    if (!S_ISREG(info.st_mode))
        return not_regular(path, info.st_mode);
    if (info.st_size > limit)
        return {path, "too large", too_large};
    return {};
}

// The index of a chunk file name "__<n>.blp" as bcolz writes it, or -1.
long long chunk_index(const char *name) {
    size_t len = std::strlen(name);
    if (len < 7 || len > 24 || name[0] != '_' || name[1] != '_' ||
        std::strcmp(name + len - 4, ".blp") != 0)
        return -1;
    std::string digits(name + 2, len - 6);
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return -1;
    return std::stoll(digits);
}

// One carray of a container: its directory and what was read of its files.
struct CarrayFiles {
    std::string dir, sizes, storage;
    std::vector<long long> chunks; // the indices of its chunk files
};

// Gathers and checks the files of the carray at `dir`, without the GIL.
Problem gather_carray(CarrayFiles &c, bool at_root) {
    if (!at_root) // the container itself was checked already
        if (Problem p = check_directory(c.dir, false); !p.why.empty())
            return p;
    const std::string meta = c.dir + "/meta", data = c.dir + "/data";
    if (Problem p = check_directory(meta, false); !p.why.empty())
        return p;
    if (Problem p = check_directory(data, true); !p.why.empty())
        return p;
    if (Problem p = read_small(meta + "/sizes", MAX_META, c.sizes); !p.why.empty())
        return p;
    if (Problem p = read_small(meta + "/storage", MAX_WHOLE, c.storage); !p.why.empty())
        return p;
    // bcolz turns any failure to read its attributes into an OSError.
    if (Problem p = check_regular(c.dir + "/__attrs__", MAX_WHOLE, PyExc_OSError); !p.why.empty())
        return p;
    DIR *listing = ::opendir(data.c_str());
    if (!listing)
        return {data, "cannot be read", PyExc_OSError};
    Problem problem;
    while (struct dirent *entry = ::readdir(listing)) {
        long long i = chunk_index(entry->d_name);
        if (i < 0)
            continue;
        struct stat info;
        const std::string path = data + "/" + entry->d_name;
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = {path, "cannot be read", PyExc_OSError};
            break;
        }
        if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode)) {
            problem = S_ISLNK(info.st_mode) ? Problem{path, "a link"}
                                            : not_regular(path, info.st_mode);
            break;
        }
        if (info.st_size > MAX_CHUNK) {
            problem = {path, "too large"};
            break;
        }
        c.chunks.push_back(i);
    }
    ::closedir(listing);
    return problem;
}

// Refused as what the parser raised (json.JSONDecodeError, as bcolz's open gave it).
py::object parse_json(const std::string &path, const std::string &text) {
    py::object error;
    try {
        return global(CVT_STR("json")).attr(CVT_STR("loads"))(py::bytes(text));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        error = e.value();
    }
    py::handle type = py::type::handle_of(error);
    bool decode = PyObject_HasAttr(error.ptr(), CVT_STR("doc").ptr()) &&
                  PyObject_HasAttr(error.ptr(), CVT_STR("pos").ptr());
    refuse_file(path, "not JSON", type.ptr(), decode ? error : py::handle());
}

py::object json_field(const std::string &path, py::handle doc, const char *key) {
    if (!PyDict_Check(doc.ptr()))
        refuse_file(path, "not a JSON object", PyExc_TypeError);
    PyObject *value = PyDict_GetItemString(doc.ptr(), key); // borrowed: taken at once
    if (!value)
        refuse_file(path, std::string("no \"") + key + "\"", PyExc_KeyError);
    return py::reinterpret_borrow<py::object>(value);
}

// A JSON integer (not a boolean) in [lo, hi]; anything but an integer is a TypeError too.
long long json_int(const std::string &path, py::handle value, const char *what, long long lo,
                   long long hi) {
    int overflow = 0;
    bool integer = PyLong_CheckExact(value.ptr());
    long long n = integer ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) : lo - 1;
    if (overflow != 0 || n < lo || n > hi)
        refuse_file(path, std::string(what) + " out of range: " +
                              py::repr(value).cast<std::string>(),
                    integer ? nullptr : PyExc_TypeError);
    return n;
}

// The rows of a carray whose files `gather_carray` read, once its metadata is checked.
long long check_carray(const CarrayFiles &c) {
    const std::string sizes_path = c.dir + "/meta/sizes", storage_path = c.dir + "/meta/storage";
    py::object sizes = parse_json(sizes_path, c.sizes);
    py::object shape = json_field(sizes_path, sizes, "shape");
    if (!PyList_Check(shape.ptr()) || PyList_GET_SIZE(shape.ptr()) < 1 ||
        PyList_GET_SIZE(shape.ptr()) > MAX_DIMS)
        refuse_file(sizes_path, "shape not a list of 1 to 32 numbers",
                    !PyList_Check(shape.ptr())         ? PyExc_TypeError
                    : PyList_GET_SIZE(shape.ptr()) < 1 ? PyExc_IndexError
                                                       : nullptr);
    py::list dims = shape;
    long long rows = json_int(sizes_path, py::object(dims[0]), "row count", 0, 1LL << 62);
    // One row's bytes: any dimension of 0 would have bcolz divide by zero.
    long long atom = 1;
    for (size_t i = 1; i < dims.size(); ++i) {
        atom *= json_int(sizes_path, py::object(dims[i]), "dimension", 1, MAX_CHUNK);
        if (atom > MAX_CHUNK)
            refuse_file(sizes_path, "rows too large");
    }
    for (const char *key : {"nbytes", "cbytes"})
        json_int(sizes_path, json_field(sizes_path, sizes, key), key, 0, 1LL << 62);

    py::object storage = parse_json(storage_path, c.storage);
    py::object text = json_field(storage_path, storage, "dtype");
    if (!PyUnicode_Check(text.ptr()))
        refuse_file(storage_path, "dtype not a text", PyExc_TypeError);
    py::object dtype;
    py::object unknown;
    try {
        dtype = global(CVT_STR("np")).attr(CVT_STR("dtype"))(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        unknown = py::reinterpret_borrow<py::object>(py::type::handle_of(e.value()));
    }
    if (unknown)
        refuse_file(storage_path, "dtype " + py::repr(text).cast<std::string>() + " unknown",
                    unknown.ptr());
    if (cvt::truthy(dtype.attr(CVT_STR("hasobject"))))
        refuse_file(storage_path, "dtype " + py::repr(text).cast<std::string>() +
                                      " holds Python objects");
    std::string kind = py::str(dtype.attr(CVT_STR("kind")));
    long long itemsize = cvt::to_integer<long long>(dtype.attr(CVT_STR("itemsize")));
    // Raw bytes ("V8") are a column too; fields are not (bcolz never writes a dtype text numpy
    // reads back as fields).
    if (kind == "V" && !dtype.attr(CVT_STR("names")).is_none())
        kind.clear();
    if (kind.size() != 1 || std::string("biufcSUMmV").find(kind) == std::string::npos ||
        !dtype.attr(CVT_STR("subdtype")).is_none() || itemsize < 1)
        refuse_file(storage_path, "dtype " + py::repr(text).cast<std::string>() +
                                      " not one a column can hold");
    atom *= itemsize;
    long long chunklen =
        json_int(storage_path, json_field(storage_path, storage, "chunklen"), "chunklen", 1,
                 MAX_CHUNK);
    if (atom > MAX_CHUNK || chunklen > MAX_CHUNK / atom)
        refuse_file(storage_path, "chunks too large");

    // Every chunk the rows need must be there: bcolz sizes what it reads by the row count.
    // Needing chunks 0 to n - 1 takes n chunk files, so larger indices need no slot.
    long long needed = rows / chunklen + (rows % chunklen != 0);
    std::vector<bool> present(std::min<size_t>(static_cast<size_t>(needed), c.chunks.size()));
    for (long long i : c.chunks)
        if (static_cast<size_t>(i) < present.size())
            present[static_cast<size_t>(i)] = true;
    for (long long i = 0; i < needed; ++i)
        if (static_cast<size_t>(i) >= present.size() || !present[static_cast<size_t>(i)])
            refuse_file(sizes_path, "counts " + std::to_string(rows) +
                                        " rows, but the chunk file data/__" +
                                        std::to_string(i) + ".blp is missing");
    return rows;
}

// A column name of a ctable: a plain name inside it.
bool plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string s(text, static_cast<size_t>(size));
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

// Refuses, with a ValueError naming the file, a container whose files bcolz would trust to
// the process's harm; nothing is read but metadata and directory listings, nothing changed.
// A path with nothing there is left to bcolz to report.
void check_container(py::handle rootdir) {
    std::string root = py::bytes(global(CVT_STR("os")).attr(CVT_STR("fsencode"))(rootdir));
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    struct stat info;
    std::string roots;
    bool table = false, folder = false;
    Problem problem;
    {
        cvt::ReleaseGil nogil;
        folder = ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (folder) {
            const std::string names = root + "/__rootdirs__";
            table = ::lstat(names.c_str(), &info) == 0;
            if (table)
                problem = read_small(names, MAX_META, roots);
            else if (errno != ENOENT)
                problem = {names, "cannot be read"};
        }
    }
    if (!folder)
        return; // no directory there: bcolz says what
    if (!problem.why.empty())
        refuse(problem);

    std::vector<CarrayFiles> parts;
    if (table) {
        const std::string names_path = root + "/__rootdirs__";
        py::object names = json_field(names_path, parse_json(names_path, roots), "names");
        if (!PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) == 0)
            refuse_file(names_path, "names not a list of columns",
                        PyList_Check(names.ptr()) ? nullptr : PyExc_TypeError);
        for (py::handle name : names) {
            if (!plain_name(name))
                refuse_file(names_path,
                            "column name " + py::repr(name).cast<std::string>() + " not usable");
            parts.push_back({root + "/" + py::str(name).cast<std::string>(), {}, {}, {}});
        }
    } else {
        parts.push_back({root, {}, {}, {}});
    }
    {
        cvt::ReleaseGil nogil;
        if (table)
            problem = check_regular(root + "/__attrs__", MAX_WHOLE, PyExc_OSError);
        for (auto &part : parts) {
            if (!problem.why.empty())
                break;
            problem = gather_carray(part, !table);
        }
    }
    if (!problem.why.empty())
        refuse(problem);
    long long rows = -1;
    for (const auto &part : parts) {
        long long n = check_carray(part);
        if (rows >= 0 && n != rows)
            refuse_file(part.dir + "/meta/sizes", "its column's length differs from the first's");
        rows = n;
    }
}

// ---- the append journal -----------------------------------------------------------------
// An append rewrites the container's sizes and its last, partial chunk and adds chunk files.
// Before it starts, those are copied into the journal "__journal__/live" inside the
// container, where no symbol can be named; the journal goes when the append is done. A
// writer killed in between leaves it behind, and the next user of the container (under the
// exclusive lock) rolls the container back to the state before. Journals of the earlier
// layout, "<container>.journal" beside it, are taken over the same way.

const char *const JOURNAL = "__journal__";

py::object os_path() { return global(CVT_STR("os")).attr(CVT_STR("path")); }
py::object join(py::handle a, py::handle b) { return os_path().attr(CVT_STR("join"))(a, b); }
py::object join(py::handle a, const char *b) { return join(a, py::str(b)); }
bool exists(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("exists"))(p)); }
bool lexists(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("lexists"))(p)); }
bool is_link(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("islink"))(p)); }
bool is_dir(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("isdir"))(p)); }
py::object realpath(py::handle p) { return os_path().attr(CVT_STR("realpath"))(p); }

// Whether the resolved path `real` lies below `real_root` (not at it).
bool below(py::handle real, py::handle real_root) {
    return cvt::truthy(real.attr(CVT_STR("startswith"))(
        py::str(real_root) + py::str(global(CVT_STR("os")).attr(CVT_STR("sep")))));
}

// Whether `path`, its links resolved, is `real_root` or lies inside it.
bool inside(py::handle path, py::handle real_root) {
    py::object real = realpath(path);
    return real.equal(real_root) || below(real, real_root);
}

// At most `limit` bytes of the regular file `path` (a link, FIFO or device is refused).
py::bytes read_bounded(py::handle path, long long limit) {
    py::object f = cvt::open_regular(path);
    if (f.is_none())
        cvt::raise_os_error(PyExc_FileNotFoundError, ENOENT, "No such regular file", path);
    py::object data;
    cvt::close_on_error(f, [&] { data = f.attr(CVT_STR("read"))(limit + 1); });
    f.attr(CVT_STR("close"))();
    if (PyObject_Length(data.ptr()) > limit)
        cvt::raise(PyExc_ValueError, "file too large: " + py::repr(path).cast<std::string>());
    return data;
}

py::object read_json(py::handle path, long long limit = MAX_META) {
    return global(CVT_STR("json")).attr(CVT_STR("loads"))(read_bounded(path, limit));
}

// `data` written to `path` opened with `mode` ("wb" for bytes, "w" for text).
void write_file(py::handle path, py::handle data, const char *mode) {
    py::object f = py::module_::import("builtins").attr(CVT_STR("open"))(path, mode);
    f.attr(CVT_STR("write"))(data);
    f.attr(CVT_STR("close"))();
}

// The carray directories of a container, relative to it: "" for a carray, one per column
// of a ctable.
py::list carray_parts(py::handle p) {
    py::list parts;
    py::object names = join(p, "__rootdirs__");
    if (lexists(names)) {
        py::object columns = read_json(names)[CVT_STR("names")];
        for (py::handle name : columns) {
            if (!PyUnicode_Check(name.ptr()) || py::str(name).equal(py::str(JOURNAL)))
                cvt::raise(PyExc_ValueError, "column name " + py::repr(name).cast<std::string>() +
                                                 " not usable in " +
                                                 py::repr(p).cast<std::string>());
            parts.append(name);
        }
    } else {
        parts.append(py::str(""));
    }
    return parts;
}

py::object chunk_file(py::handle dir, long long i) {
    return join(join(dir, "data"), py::str("__" + std::to_string(i) + ".blp"));
}

py::object journal_dir(py::handle p) { return join(p, JOURNAL); }

void write_journal(py::handle p) {
    py::object shutil = global(CVT_STR("shutil"));
    py::object tmp = join(journal_dir(p), "tmp");
    global(CVT_STR("os")).attr(CVT_STR("makedirs"))(tmp);
    py::list manifest;
    long long i = 0;
    for (py::handle part : carray_parts(p)) {
        py::object dir = join(p, part);
        py::object rows =
            read_json(join(join(dir, "meta"), "sizes"))[CVT_STR("shape")][py::int_(0)];
        py::object chunklen =
            read_json(join(join(dir, "meta"), "storage"), MAX_WHOLE)[CVT_STR("chunklen")];
        long long full = cvt::to_integer<long long>(rows) / cvt::to_integer<long long>(chunklen);
        py::object keep = join(tmp, py::str(std::to_string(i)));
        global(CVT_STR("os")).attr(CVT_STR("makedirs"))(keep);
        shutil.attr(CVT_STR("copyfile"))(join(join(dir, "meta"), "sizes"), join(keep, "sizes"));
        py::object leftover = chunk_file(dir, full);
        bool had = exists(leftover);
        if (had)
            shutil.attr(CVT_STR("copyfile"))(leftover, join(keep, "leftover"));
        manifest.append(py::make_tuple(part, full, had));
        ++i;
    }
    write_file(join(tmp, "manifest"), global(CVT_STR("json")).attr(CVT_STR("dumps"))(manifest),
               "w");
    global(CVT_STR("os")).attr(CVT_STR("rename"))(tmp, join(journal_dir(p), "live"));
}

// The journal appears and goes by a rename each, so it is whole whenever it exists.
void drop_journal(py::handle p) {
    py::object journal = journal_dir(p);
    global(CVT_STR("os")).attr(CVT_STR("rename"))(join(journal, "live"), join(journal, "done"));
    global(CVT_STR("shutil")).attr(CVT_STR("rmtree"))(journal);
}

// A directory of the earlier journal layout (numbered directories and, when `whole`, a
// manifest); a container, which has bcolz's own entries, never is one.
bool legacy_journal(py::handle d, bool whole) {
    if (is_link(d) || !is_dir(d))
        return false;
    bool manifest = false;
    for (py::handle entry : global(CVT_STR("os")).attr(CVT_STR("listdir"))(d)) {
        std::string n = py::str(entry);
        if (n == "manifest")
            manifest = true;
        else if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos ||
                 is_link(join(d, entry)) || !is_dir(join(d, entry)))
            return false;
    }
    return manifest || !whole;
}

const char *const LEGACY[] = {".journal", ".journal.tmp", ".journal.done"};

// Takes over a whole journal of the earlier layout and removes its leftovers. Needs the
// exclusive lock.
void adopt_legacy(py::handle p) {
    py::object old = py::str(p) + py::str(LEGACY[0]);
    if (legacy_journal(old, true) && is_dir(p) && !lexists(journal_dir(p))) {
        global(CVT_STR("os")).attr(CVT_STR("mkdir"))(journal_dir(p));
        global(CVT_STR("os")).attr(CVT_STR("rename"))(old, join(journal_dir(p), "live"));
    }
    for (const char *suffix : LEGACY) {
        py::object leftover = py::str(p) + py::str(suffix);
        if (legacy_journal(leftover, false))
            global(CVT_STR("shutil")).attr(CVT_STR("rmtree"))(leftover);
    }
}

[[noreturn]] void refuse_journal(py::handle p, const std::string &why) {
    cvt::raise(PyExc_ValueError,
               "refusing the append journal of " + py::repr(p).cast<std::string>() + ": " + why);
}

// One carray's rollback, read and checked in full before anything is changed.
struct Rollback {
    py::object dir;
    long long full;
    py::object sizes, leftover; // leftover: empty when the last chunk was full
};

// The journal's manifest and copies, with every path it names checked as container paths
// are: inside the container once links are resolved.
std::vector<Rollback> read_rollback(py::handle p, py::handle live) {
    py::object real_p = realpath(p);
    if (is_link(live) || !inside(live, real_p))
        refuse_journal(p, "not inside the container");
    py::list parts = carray_parts(p);
    py::object manifest = read_json(join(live, "manifest"));
    if (!PyList_Check(manifest.ptr()) || PyList_GET_SIZE(manifest.ptr()) > py::len(parts))
        refuse_journal(p, "malformed manifest");
    std::vector<Rollback> steps;
    py::set seen;
    long long i = 0;
    for (py::handle entry : manifest) {
        if (!PyList_Check(entry.ptr()) || PyList_GET_SIZE(entry.ptr()) != 3)
            refuse_journal(p, "malformed manifest");
        py::object part = entry[py::int_(0)], full = entry[py::int_(1)], had = entry[py::int_(2)];
        if (!PyUnicode_Check(part.ptr()) || !parts.contains(part) || seen.contains(part) ||
            !PyLong_CheckExact(full.ptr()) || !PyBool_Check(had.ptr()))
            refuse_journal(p, "malformed manifest");
        seen.add(part);
        int overflow = 0;
        long long chunk = PyLong_AsLongLongAndOverflow(full.ptr(), &overflow);
        if (overflow != 0 || chunk < 0 || chunk > (1LL << 40))
            refuse_journal(p, "malformed manifest");
        Rollback step{join(p, part), chunk, py::object(), py::object()};
        for (py::object target : {step.dir, join(step.dir, "meta"), join(join(step.dir, "meta"), "sizes"),
                                  join(step.dir, "data"), chunk_file(step.dir, chunk)})
            if (!inside(target, real_p))
                refuse_journal(p, "a path leaves the container");
        // The rollback writes these two: a FIFO there would block it, a link redirect it.
        for (py::object target :
             {join(join(step.dir, "meta"), "sizes"), chunk_file(step.dir, chunk)}) {
            std::string path = py::bytes(global(CVT_STR("os")).attr(CVT_STR("fsencode"))(target));
            Problem problem;
            {
                cvt::ReleaseGil nogil;
                problem = check_regular(path, LLONG_MAX);
            }
            if (!problem.why.empty() && problem.why != MISSING)
                refuse_journal(p, py::repr(target).cast<std::string>() + " " + problem.why);
        }
        py::object keep = join(live, py::str(std::to_string(i++)));
        if (is_link(keep) || !inside(keep, real_p))
            refuse_journal(p, "not inside the container");
        step.sizes = read_bounded(join(keep, "sizes"), MAX_META);
        if (cvt::truthy(had))
            step.leftover = read_bounded(join(keep, "leftover"), MAX_CHUNK);
        steps.push_back(step);
    }
    return steps;
}

// Rolls back an append that did not finish. Needs the exclusive lock.
void recover(py::handle p) {
    adopt_legacy(p);
    py::object journal = journal_dir(p);
    if (!lexists(journal))
        return;
    if (is_link(journal) || !is_dir(journal))
        refuse_journal(p, "not a directory");
    py::object live = join(journal, "live");
    if (!lexists(live)) { // left before the journal was whole, or after the append was done
        global(CVT_STR("shutil")).attr(CVT_STR("rmtree"))(journal);
        return;
    }
    for (const Rollback &step : read_rollback(p, live)) {
        write_file(join(join(step.dir, "meta"), "sizes"), step.sizes, "wb");
        if (step.leftover)
            write_file(chunk_file(step.dir, step.full), step.leftover, "wb");
        py::object data = join(step.dir, "data");
        for (py::handle name : global(CVT_STR("os")).attr(CVT_STR("listdir"))(data)) {
            std::string n = py::str(name);
            if (n.rfind("__", 0) != 0 || n.size() < 7 || n.substr(n.size() - 4) != ".blp" ||
                n.find_first_not_of("0123456789", 2) != n.size() - 4)
                continue;
            long long k = std::stoll(n.substr(2, n.size() - 6));
            if (k > step.full || (k == step.full && !step.leftover))
                global(CVT_STR("os")).attr(CVT_STR("remove"))(join(data, name));
        }
    }
    drop_journal(p);
}

// Whether an append was cut short, so readers must wait for a rollback.
bool has_journal(py::handle p) {
    return lexists(join(journal_dir(p), "live")) ||
           legacy_journal(py::str(p) + py::str(LEGACY[0]), true);
}

py::object lock(py::object rootdir, py::object share) {
    py::object path = rootdir + py::str(".lock");
    return global(CVT_STR("filelock")).attr(CVT_STR("FileLock"))(path, py::arg("share") = share);
}

// `read(rootdir)`, run under the shared lock once no append is left to roll back.
py::object read_committed(py::object rootdir, const std::function<py::object()> &read) {
    while (true) {
        py::object got = guarded(lock(rootdir, py::bool_(true)), [&] {
            if (has_journal(rootdir))
                return py::object();
            check_container(rootdir);
            return read();
        });
        if (got)
            return got;
        // An append was cut short: put the container back first.
        guarded(lock(rootdir, py::bool_(false)), [&] {
            recover(rootdir);
            return py::none();
        });
    }
}

py::object attach(py::object rootdir, py::object mode, py::kwargs kwargs) {
    auto open = [&] {
        return cvt::call(global(CVT_STR("bcolz")).attr(CVT_STR("open")),
                         py::make_tuple(rootdir, mode), kwargs);
    };
    // A writing mode changes the container while it opens ("w" empties it): exclusive.
    if (!mode.equal(py::str("r")))
        return guarded(lock(rootdir, py::bool_(false)), [&] {
            recover(rootdir);
            check_container(rootdir);
            return open();
        });
    return read_committed(rootdir, open);
}

py::object path_join(py::handle a, py::handle b) {
    return global(CVT_STR("os")).attr(CVT_STR("path")).attr(CVT_STR("join"))(a, b);
}

// The container path of a symbol, which must resolve inside the dataset directory.
py::object container_path(py::handle self, py::handle symbol) {
    check_name(symbol, "symbol");
    py::object dir = self.attr(CVT_STR("path"));
    py::object p = path_join(dir, symbol);
    if (!below(realpath(p), realpath(dir)))
        cvt::raise(PyExc_ValueError, "symbol leaves its dataset directory: " +
                                         py::repr(symbol).cast<std::string>());
    return p;
}

// A name that is no dataset, path-like ones included, fails the lookup: no path is built.
py::object init(py::object self, py::object name) {
    try {
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
        py::object config = cls.attr(CVT_STR("name_config"))[name];
        self.attr(CVT_STR("name")) = name;
        self.attr(CVT_STR("path")) = path_join(cls.attr(CVT_STR("CACHE_PATH")), name);
        py::object fields = config[CVT_STR("fields")];
        self.attr(CVT_STR("fields")) = fields;
        py::object index = config.attr(CVT_STR("get"))("index", "trade_date");
        self.attr(CVT_STR("index")) = index;
        self.attr(CVT_STR("index_col")) = fields.attr(CVT_STR("index"))(index);
        py::object dtype_spec = config.attr(CVT_STR("get"))("dtype");
        py::object np = global(CVT_STR("np"));
        self.attr(CVT_STR("dtype")) = dtype_spec.is_none() ? np.attr(CVT_STR("dtype"))(py::none())
                                                           : np.attr(CVT_STR("dtype"))(dtype_spec);
        self.attr(CVT_STR("single")) = py::bool_(!PyList_Check(dtype_spec.ptr()));
        return self;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError))
            throw;
    }
    // Replaces the lookup's error outright: no cause, no context.
    py::object err = cvt::steal(PyObject_CallFunctionObjArgs(
        PyExc_KeyError,
        py::str("name ({}) is not support.").attr(CVT_STR("format"))(py::str(name)).ptr(),
        nullptr));
    err.attr(CVT_STR("__suppress_context__")) = py::bool_(true);
    PyErr_SetObject(PyExc_KeyError, err.ptr());
    throw py::error_already_set();
}

py::object construct(py::object cls, py::object name) {
    py::object instances = cls.attr(CVT_STR("_instance"));
    py::object found = cvt::or_missing(PyObject_GetItem(instances.ptr(), name.ptr()),
                                       PyExc_KeyError);
    if (found)
        return found;
    py::object obj =
        py::module_::import("builtins").attr(CVT_STR("object")).attr(CVT_STR("__new__"))(cls);
    py::object ready = obj.attr(CVT_STR("_init"))(name);
    instances[name] = ready;
    return instances[name];
}

py::object create(py::object self, py::object symbol, py::object data) {
    py::object p = container_path(self, symbol);
    return guarded(lock(p, py::bool_(false)), [&] {
        const char *kind = cvt::truthy(self.attr(CVT_STR("single"))) ? "carray" : "ctable";
        return global(CVT_STR("bcolz")).attr(kind)(data, py::arg("rootdir") = p);
    });
}

py::object append(py::object self, py::object symbol, py::object data) {
    py::object p = container_path(self, symbol);
    return guarded(lock(p, py::bool_(false)), [&] {
        recover(p);
        check_container(p);
        py::object c = global(CVT_STR("bcolz"))
                           .attr(CVT_STR("open"))(py::arg("rootdir") = p, py::arg("mode") = "a");
        write_journal(p);
        try {
            c.attr(CVT_STR("append"))(data);
            c.attr(CVT_STR("flush"))();
        } catch (py::error_already_set &e) {
            cvt::Handling handling(e);
            recover(p);
            throw;
        }
        drop_journal(p);
        return c;
    });
}

void delete_container(py::object self, py::object symbol, bool force) {
    py::object p = container_path(self, symbol);
    guarded(lock(p, py::bool_(false)), [&] {
        if (!force ||
            cvt::truthy(global(CVT_STR("os")).attr(CVT_STR("path")).attr(CVT_STR("exists"))(p)))
            global(CVT_STR("shutil")).attr(CVT_STR("rmtree"))(p);
        adopt_legacy(p); // the journal of a container no longer there: its leftovers go
        return py::none();
    });
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("shutil")) = py::module_::import("shutil");
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("bcolz")) = py::module_::import("bcolz");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("filelock")) = py::module_::import("corvane.mod.zelmo.utils.filelock");
    py::object setting = py::module_::import("corvane.mod.zelmo.setting");
    m.attr(CVT_STR("setting")) = setting;

    cvt::def(m, "lock", &lock, py::arg("rootdir"), py::arg("share") = false);
    cvt::def(m, "attach", &attach, py::arg("rootdir"), py::arg("mode") = "r");
    // For the platform's data stores: `read(rootdir)` under the shared lock, once any append
    // cut short is rolled back and the container's files passed the check.
    cvt::def(
        m, "_read_committed",
        [](py::object rootdir, py::object read) {
            return read_committed(rootdir, [&] { return read(rootdir); });
        },
        py::arg("rootdir"), py::arg("read"));

    cvt::ClassBuilder cls(m, "ZmBcolz");
    cls.attr("_instance", py::dict());
    cls.attr("CACHE_PATH", setting.attr(CVT_STR("DATA_PATH")));
    cls.attr("name_config", name_config());
    cls.attr("__slots__", py::make_tuple("name", "path", "dtype", "index", "fields",
                                         "index_col", "single"));
    cls.def_static("__new__", &construct, py::arg("cls"), py::arg("name"));
    cls.def("_init", &init, py::arg("self"), py::arg("name"));
    cls.def(
        "shm_path",
        [](py::object self, py::object symbol) { return container_path(self, symbol); },
        py::arg("self"), py::arg("symbol"));
    cls.def(
        "attach",
        [](py::object self, py::object symbol, py::object mode) {
            return attach(container_path(self, symbol), mode, py::kwargs());
        },
        py::arg("self"), py::arg("symbol"), py::arg("mode") = "r");
    cls.def("create", &create, py::arg("self"), py::arg("symbol"), py::arg("data"));
    cls.def("append", &append, py::arg("self"), py::arg("symbol"), py::arg("data"));
    cls.def("delete", &delete_container, py::arg("self"), py::arg("symbol"), py::arg("force") = false);
    cls.def(
        "list",
        [](py::object self) {
            return global(CVT_STR("os")).attr(CVT_STR("listdir"))(self.attr(CVT_STR("path")));
        },
        py::arg("self"));
    cls.finish();
}
