// Payload compressions of the gateway protocol: none, Snappy block, gzip and LZ4 frame. A codec
// exists only when its library imports; the codecs are found by CompressType member.
#include "cvc/codec_bytes.hpp"
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace {

// A peer decides what a payload expands to; refuse more than this many bytes (module
// attribute, read at every call).
constexpr const char *kLimitName = "MAX_UNCOMPRESSED_SIZE";
constexpr std::uint64_t kDefaultLimit = 64ull << 20;

// The optional libraries; members stay empty when an import failed.
struct Libraries {
    py::object limit_name; // interned: read on every call
    py::object snappy_compress, snappy_uncompress;
    py::object gzip_compress, gzip_decompress, bad_gzip_file;
    py::object zlib_decompressobj, zlib_crc32;
    py::object lz4_compress, lz4_decompress, lz4_decompressor;
};

py::object optional_import(const char *name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        return py::none();
    }
}

const Libraries &libs() {
    static cvt::Once<Libraries> store;
    return store.get([] {
        Libraries l;
        l.limit_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(kLimitName));
        py::object snappy = optional_import("snappy");
        if (!snappy.is_none()) {
            l.snappy_compress = cvt::get_attr(snappy, CVT_STR("compress"));
            l.snappy_uncompress = cvt::get_attr(snappy, CVT_STR("uncompress"));
        }
        py::object gzip = optional_import("gzip");
        if (!gzip.is_none()) {
            py::module_ zlib = py::module_::import("zlib");
            l.gzip_compress = cvt::get_attr(gzip, CVT_STR("compress"));
            l.gzip_decompress = cvt::get_attr(gzip, CVT_STR("decompress"));
            l.bad_gzip_file = cvt::get_attr(gzip, CVT_STR("BadGzipFile"));
            l.zlib_decompressobj = cvt::get_attr(zlib, CVT_STR("decompressobj"));
            l.zlib_crc32 = cvt::get_attr(zlib, CVT_STR("crc32"));
        }
        py::object lz4 = optional_import("lz4.frame");
        if (!lz4.is_none()) {
            l.lz4_compress = cvt::get_attr(lz4, CVT_STR("compress"));
            l.lz4_decompress = cvt::get_attr(lz4, CVT_STR("decompress"));
            l.lz4_decompressor = cvt::get_attr(lz4, CVT_STR("LZ4FrameDecompressor"));
        }
        return l;
    });
}

std::uint64_t size_limit(py::handle module) {
    // A bound on the output buffer too, so limit + 1 always fits.
    return cvt::size_setting(cvt::steal(PyObject_GetAttr(module.ptr(), libs().limit_name.ptr())),
                             kLimitName, PY_SSIZE_T_MAX - 1);
}

[[noreturn]] void too_large(std::uint64_t limit) {
    throw py::value_error("uncompressed payload exceeds " + std::to_string(limit) + " bytes");
}

py::object encode_text(py::object data, py::object encoding) {
    return PyUnicode_Check(data.ptr()) ? cvt::invoke_method(data, CVT_STR("encode"), encoding)
                                       : data;
}

py::object decode_if_named(py::object data, py::object decoding) {
    return cvt::truthy(decoding) ? cvt::invoke_method(data, CVT_STR("decode"), decoding) : data;
}

py::object none_compress(py::object data, py::object encoding) {
    return encode_text(std::move(data), std::move(encoding));
}

py::object none_uncompress(py::handle, py::object data, py::object decoding) {
    return decode_if_named(std::move(data), std::move(decoding));
}

py::object snappy_compress(py::object data, py::object) {
    if (!cvt::truthy(data))
        return data;
    return cvt::invoke(libs().snappy_compress, data);
}

py::object snappy_uncompress(py::handle module, py::object data, py::object) {
    if (!cvt::truthy(data))
        return data;
    if (PyObject_CheckBuffer(data.ptr())) {
        cvt::ByteView view(data);
        std::uint64_t length;
        // A malformed preamble is left to the library to report.
        if (cvc::snappy_length(view.data(), view.size(), &length)) {
            const std::uint64_t limit = size_limit(module);
            if (length > limit)
                too_large(limit);
        }
    }
    return cvt::invoke(libs().snappy_uncompress, data);
}

py::object gzip_compress(py::object data, py::object encoding) {
    return libs().gzip_compress(encode_text(std::move(data), std::move(encoding)), 9);
}

[[noreturn]] void gzip_ended() {
    cvt::raise(PyExc_EOFError, "Compressed file ended before the end-of-stream marker was reached");
}

// One member's deflate data from `start`, its output appended to `out`. The input is fed in
// windows that double from a small one, so what the inflater copies as unused data stays
// proportional to what it consumed: many tiny members take linear time.
struct Member {
    std::uint64_t size = 0; // bytes produced, stopped just past `budget`
    std::uint32_t crc = 0;
    std::size_t end = 0; // input position after the deflate data, when `eof`
    bool eof = false;
};

Member inflate_member(const py::memoryview &whole, py::list &out, std::size_t start, std::size_t n,
                      std::uint64_t budget) {
    const Libraries &l = libs();
    py::object inflater = l.zlib_decompressobj(py::arg("wbits") = -15);
    py::object decompress = cvt::get_attr(inflater, CVT_STR("decompress"));
    Member member;
    std::size_t fed = start;
    std::size_t window = 256;
    for (;;) {
        const std::size_t stop = n - fed > window ? fed + window : n;
        py::bytes piece = decompress(
            whole[py::slice(static_cast<py::ssize_t>(fed), static_cast<py::ssize_t>(stop), 1)],
            budget - member.size + 1);
        fed = stop;
        member.size += py::len(piece);
        member.crc = l.zlib_crc32(piece, member.crc).cast<std::uint32_t>();
        out.append(piece);
        if (member.size > budget)
            return member;
        if (cvt::get_attr(inflater, CVT_STR("eof")).cast<bool>()) {
            member.eof = true;
            member.end = fed - py::len(py::object(cvt::get_attr(inflater, CVT_STR("unused_data"))));
            return member;
        }
        if (fed == n)
            return member;
        window *= 2;
    }
}

// gzip.decompress, member by member, with the output held to `limit` bytes: no member is
// inflated past what is left of the limit.
py::object gzip_bounded(py::object data, std::uint64_t limit) {
    const Libraries &l = libs();
    cvt::ByteView view(data);
    py::memoryview whole(data);
    const std::size_t n = view.size();
    py::list members;
    std::uint64_t total = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t header = 0;
        switch (cvc::gzip_header(view.data() + pos, n - pos, &header)) {
        case cvc::GzipHeader::end:
            return py::bytes("").attr(CVT_STR("join"))(members);
        case cvc::GzipHeader::bad_magic: {
            py::bytes magic(reinterpret_cast<const char *>(view.data() + pos),
                            std::min<std::size_t>(2, n - pos));
            cvt::raise(l.bad_gzip_file,
                       "Not a gzipped file (" + std::string(py::repr(magic)) + ")");
        }
        case cvc::GzipHeader::bad_method:
            cvt::raise(l.bad_gzip_file, "Unknown compression method");
        case cvc::GzipHeader::truncated:
            gzip_ended();
        case cvc::GzipHeader::ok:
            break;
        }
        const Member member = inflate_member(whole, members, pos + header, n, limit - total);
        total += member.size;
        if (total > limit)
            too_large(limit);
        if (!member.eof || n - member.end < 8)
            gzip_ended();
        std::uint32_t crc, length;
        cvc::gzip_trailer(view.data() + member.end, &crc, &length);
        if (crc != member.crc)
            cvt::raise(l.bad_gzip_file, "CRC check failed");
        if (length != static_cast<std::uint32_t>(member.size))
            cvt::raise(l.bad_gzip_file, "Incorrect length of data produced");
        pos = member.end + 8;
        while (pos < n && view.data()[pos] == 0)
            ++pos;
    }
}

bool library_may_inflate(py::handle data, std::uint64_t limit) {
    constexpr std::size_t kLibraryInput = 64 << 10;
    const std::size_t n = cvt::ByteView(data).size();
    return n <= kLibraryInput && cvc::within_expansion(n, cvc::kDeflateMaxRatio, limit);
}

py::object gzip_uncompress(py::handle module, py::object data, py::object decoding) {
    const std::uint64_t limit = size_limit(module);
    py::object out;
    // Short input that can never reach the limit goes to the library in one call; only short,
    // as the library copies the rest of the input at every member.
    if (!PyObject_CheckBuffer(data.ptr()) || library_may_inflate(data, limit))
        out = cvt::invoke(libs().gzip_decompress, data);
    else
        out = gzip_bounded(data, limit);
    return decode_if_named(std::move(out), std::move(decoding));
}

py::object lz4_compress(py::object data, py::object encoding) {
    return cvt::invoke(libs().lz4_compress, encode_text(std::move(data), std::move(encoding)));
}

// The library reserves the size a frame declares before reading any block.
void check_lz4_declared(py::handle data, std::uint64_t limit) {
    if (!PyObject_CheckBuffer(data.ptr()))
        return;
    cvt::ByteView view(data);
    std::uint64_t declared;
    if (cvc::lz4_content_size(view.data(), view.size(), &declared) && declared > limit)
        too_large(limit);
}

py::object lz4_uncompress(py::handle module, py::object data, py::object decoding) {
    const Libraries &l = libs();
    const std::uint64_t limit = size_limit(module);
    check_lz4_declared(data, limit);
    py::object out;
    if (!PyObject_CheckBuffer(data.ptr()) ||
        cvc::within_expansion(cvt::ByteView(data).size(), cvc::kLz4MaxRatio, limit)) {
        out = cvt::invoke(l.lz4_decompress, data);
    } else {
        py::object inflater = l.lz4_decompressor();
        out = inflater.attr(CVT_STR("decompress"))(data, py::arg("max_length") = limit + 1);
        if (py::len(out) > limit)
            too_large(limit);
        // Every byte was read without reaching the frame's end: the library reports why.
        if (!cvt::get_attr(inflater, CVT_STR("eof")).cast<bool>())
            out = l.lz4_decompress(data);
    }
    return decode_if_named(std::move(out), std::move(decoding));
}

using Compress = py::object (*)(py::object, py::object);
using Uncompress = py::object (*)(py::handle, py::object, py::object);

// A codec class of two static operations, entered in the table under its CompressType member.
void add_codec(py::module_ &m, py::dict &table, py::handle member, const char *name,
               const char *doc, Compress compress, Uncompress uncompress, py::arg_v second) {
    py::handle module = m;
    table[member] =
        cvt::ClassBuilder(m, name)
            .doc(doc)
            .def_static("compress", compress, py::arg("data"), py::arg("encoding") = "utf-8")
            .def_static(
                "uncompress",
                [module, uncompress](py::object data, py::object arg) {
                    return uncompress(module, std::move(data), std::move(arg));
                },
                py::arg("data"), std::move(second))
            .finish();
}

} // namespace

CORVANE_MODULE(m) {
    const Libraries &l = libs();
    py::object compress_type =
        cvt::lookup(CVT_STR("corvane.mod.tradeapi.sdk.common.enums"), CVT_STR("CompressType"));
    m.attr(CVT_STR("CompressType")) = compress_type;
    m.attr(kLimitName) = kDefaultLimit;
    const char *data_doc = "Abstract base class for data compress.";
    py::dict table;
    add_codec(m, table, cvt::get_attr(compress_type, CVT_STR("Normal")), "NoneCompress", data_doc,
              none_compress, none_uncompress, py::arg("decoding") = py::none());
    if (l.snappy_compress)
        add_codec(m, table, cvt::get_attr(compress_type, CVT_STR("Snappy")), "SnappyCompress",
                  "Abstract base class for snappy compress.\n"
                  "requires the system library: apt-get install libsnappy-dev\n"
                  "requires the binding: pip install python-snappy",
                  snappy_compress, snappy_uncompress, py::arg("encoding") = "utf-8");
    if (l.gzip_compress)
        add_codec(m, table, cvt::get_attr(compress_type, CVT_STR("Zip")), "GzipCompress", data_doc,
                  gzip_compress, gzip_uncompress, py::arg("decoding") = py::none());
    if (l.lz4_compress)
        add_codec(m, table, cvt::get_attr(compress_type, CVT_STR("LZ")), "Lz4Compress",
                  "Abstract base class for data compress.\nrequires the binding: pip install lz4",
                  lz4_compress, lz4_uncompress, py::arg("decoding") = py::none());
    m.attr(CVT_STR("support_compress")) = table;
    py::handle module = m;
    cvt::def(
        m, "compress_facory",
        [module](py::object compress_type) -> py::object {
            return py::object(cvt::get_attr(module, CVT_STR("support_compress")))[compress_type];
        },
        py::arg("compress_type"));
}
