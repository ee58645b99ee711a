// Payload compressions of the gateway protocol: none, Snappy block, gzip and LZ4 frame. A codec
// exists only when its library imports; the codecs are found by CompressType member.
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvc/codec_bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace {

// A peer decides what a payload expands to; refuse more than this many bytes (module
// attribute, read at every call).
constexpr const char *kLimitName = "MAX_UNCOMPRESSED_SIZE";
// The default limit of 64 MiB (67108864 bytes) is set as the module attribute at import.
constexpr std::uint64_t kDefaultLimit = 64ull << 20;

// The optional libraries; members stay empty when an import failed.
struct Libraries {
    // Holding the name as an interned string lets size_limit look it up without building a new
    // string on each call.
    py::object limit_name; // interned: read on every call
    py::object snappy_compress, snappy_uncompress;
    py::object gzip_compress, gzip_decompress, bad_gzip_file;
    py::object zlib_decompressobj, zlib_crc32;
    py::object lz4_compress, lz4_decompress, lz4_decompressor;
};

// Only ImportError turns into None. Any other failure while importing propagates to the caller.
py::object optional_import(const char *name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        return py::none();
    }
}

// Built once under pybind11's GIL-safe call-once, so the first caller performs all the imports and
// later calls share the result.
const Libraries &libs() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Libraries> store;
    return store
        .call_once_and_store_result([] {
            Libraries l;
            l.limit_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(kLimitName));
            py::object snappy = optional_import("snappy");
            if (!snappy.is_none()) {
                l.snappy_compress = snappy.attr(CVT_STR("compress"));
                l.snappy_uncompress = snappy.attr(CVT_STR("uncompress"));
            }
            py::object gzip = optional_import("gzip");
            if (!gzip.is_none()) {
                // zlib is imported without the optional guard, so its failure propagates out of
                // the first libs() call.
                py::module_ zlib = py::module_::import("zlib");
                l.gzip_compress = gzip.attr(CVT_STR("compress"));
                l.gzip_decompress = gzip.attr(CVT_STR("decompress"));
                l.bad_gzip_file = gzip.attr(CVT_STR("BadGzipFile"));
                l.zlib_decompressobj = zlib.attr(CVT_STR("decompressobj"));
                l.zlib_crc32 = zlib.attr(CVT_STR("crc32"));
            }
            py::object lz4 = optional_import("lz4.frame");
            if (!lz4.is_none()) {
                l.lz4_compress = lz4.attr(CVT_STR("compress"));
                l.lz4_decompress = lz4.attr(CVT_STR("decompress"));
                l.lz4_decompressor = lz4.attr(CVT_STR("LZ4FrameDecompressor"));
            }
            return l;
        })
        .get_stored();
}

// The limit is read from the module attribute at every call, so reassigning it takes effect on the
// next uncompress call.
std::uint64_t size_limit(py::handle module) {
    py::object value = cvt::steal(PyObject_GetAttr(module.ptr(), libs().limit_name.ptr()));
    // bool is an int subclass, so it is rejected explicitly.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(std::string(kLimitName) + " must be an int");
    // A value too large for 64 bits means no practical limit, not an error.
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A return of -1 is ambiguous, so the pending error is what decides whether it is a real
    // failure.
    if (limit == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // A bound on the output buffer too, so limit + 1 always fits.
    if (overflow > 0)
        return PY_SSIZE_T_MAX - 1;
    if (overflow < 0 || limit < 0)
        throw py::value_error(std::string(kLimitName) + " must not be negative");
    // The limit is capped at PY_SSIZE_T_MAX - 1 so that limit + 1 stays valid as a max_length
    // argument.
    return std::min<std::uint64_t>(limit, PY_SSIZE_T_MAX - 1);
}

[[noreturn]] void too_large(std::uint64_t limit) {
    throw py::value_error("uncompressed payload exceeds " + std::to_string(limit) + " bytes");
}

// Only str input is encoded. Bytes and other objects pass through untouched.
py::object encode_text(py::object data, py::object encoding) {
    return PyUnicode_Check(data.ptr()) ? cvt::invoke_method(data, CVT_STR("encode"), encoding)
                                       : data;
}

// With the default None for decoding, the raw bytes are returned.
py::object decode_if_named(py::object data, py::object decoding) {
    return cvt::truthy(decoding) ? cvt::invoke_method(data, CVT_STR("decode"), decoding) : data;
}

py::object none_compress(py::object data, py::object encoding) {
    return encode_text(std::move(data), std::move(encoding));
}

py::object none_uncompress(py::handle, py::object data, py::object decoding) {
    return decode_if_named(std::move(data), std::move(decoding));
}

// Falsy input such as empty bytes is returned as is, without calling the library. The encoding
// argument is ignored.
py::object snappy_compress(py::object data, py::object) {
    if (!cvt::truthy(data))
        return data;
    return cvt::invoke(libs().snappy_compress, data);
}

// Snappy stores the uncompressed length in its preamble, so an oversized payload is refused before
// anything is inflated.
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
    // Level 9 is passed as the compression level.
    return libs().gzip_compress(encode_text(std::move(data), std::move(encoding)), 9);
}

[[noreturn]] void gzip_ended() {
    cvt::raise(PyExc_EOFError,
               "Compressed file ended before the end-of-stream marker was reached");
}

// gzip.decompress, member by member, with the output held to `limit` bytes: no member is
// inflated past what is left of the limit.
py::object gzip_bounded(py::object data, std::uint64_t limit) {
    // The same buffer is seen two ways: as raw bytes for header and trailer parsing, and as a
    // memoryview for slicing into zlib.
    const Libraries &l = libs();
    cvt::ByteView view(data);
    py::memoryview whole(data);
    const std::size_t n = view.size();
    py::list members;
    std::uint64_t total = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t header = 0;
        // Each loop iteration parses one gzip member header starting at pos.
        switch (cvc::gzip_header(view.data() + pos, n - pos, &header)) {
        case cvc::GzipHeader::end:
            // Once no further member starts, the decompressed members are joined into a single
            // bytes object.
            return py::bytes("").attr(CVT_STR("join"))(members);
        case cvc::GzipHeader::bad_magic: {
            // The message shows at most the first two bytes found where the magic number was
            // expected.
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
        // A negative wbits of -15 makes zlib inflate raw deflate, because the gzip header was
        // already parsed here.
        py::object inflater = l.zlib_decompressobj(py::arg("wbits") = -15);
        py::object body = whole[py::slice(static_cast<py::ssize_t>(pos + header),
                                          static_cast<py::ssize_t>(n), 1)];
        // Asks for one byte more than the limit has left so that an overflow becomes visible. For
        // example, with limit 100 and total 60 it requests 41 bytes, and receiving all 41 makes
        // total 101, which exceeds the limit.
        py::bytes chunk = inflater.attr(CVT_STR("decompress"))(body, limit - total + 1);
        const std::size_t size = py::len(chunk);
        total += size;
        if (total > limit)
            too_large(limit);
        py::bytes unused = inflater.attr(CVT_STR("unused_data"));
        const std::size_t rest = py::len(unused);
        // A stream that has not ended, or one with fewer than 8 bytes after it, has no complete
        // CRC and length trailer.
        if (!inflater.attr(CVT_STR("eof")).cast<bool>() || rest < 8)
            gzip_ended();
        std::uint32_t crc, length;
        // The 8-byte trailer starts where zlib's unused data begins.
        cvc::gzip_trailer(view.data() + (n - rest), &crc, &length);
        if (crc != l.zlib_crc32(chunk).cast<std::uint32_t>())
            cvt::raise(l.bad_gzip_file, "CRC check failed");
        // The stored length is compared against the member's size truncated to 32 bits.
        if (length != static_cast<std::uint32_t>(size))
            cvt::raise(l.bad_gzip_file, "Incorrect length of data produced");
        members.append(chunk);
        // Parsing resumes after the trailer, and any zero padding between members is skipped.
        pos = n - rest + 8;
        while (pos < n && view.data()[pos] == 0)
            ++pos;
    }
}

// Non-buffer input, or input too short to expand past the limit at deflate's maximum ratio, is
// decompressed in one library call.
py::object gzip_uncompress(py::handle module, py::object data, py::object decoding) {
    const std::uint64_t limit = size_limit(module);
    py::object out;
    // Input too short to ever reach the limit goes to the library in one call.
    if (!PyObject_CheckBuffer(data.ptr()) ||
        cvc::within_expansion(cvt::ByteView(data).size(), cvc::kDeflateMaxRatio, limit))
        out = cvt::invoke(libs().gzip_decompress, data);
    else
        out = gzip_bounded(data, limit);
    return decode_if_named(std::move(out), std::move(decoding));
}

py::object lz4_compress(py::object data, py::object encoding) {
    return cvt::invoke(libs().lz4_compress, encode_text(std::move(data), std::move(encoding)));
}

// Uses the same split as gzip, but bounds a single frame decompressor with max_length = limit + 1.
py::object lz4_uncompress(py::handle module, py::object data, py::object decoding) {
    const Libraries &l = libs();
    const std::uint64_t limit = size_limit(module);
    py::object out;
    if (!PyObject_CheckBuffer(data.ptr()) ||
        cvc::within_expansion(cvt::ByteView(data).size(), cvc::kLz4MaxRatio, limit)) {
        out = cvt::invoke(l.lz4_decompress, data);
    } else {
        // A fresh decompressor is created on every call, so no state carries over between
        // payloads.
        py::object inflater = l.lz4_decompressor();
        out = inflater.attr(CVT_STR("decompress"))(data, py::arg("max_length") = limit + 1);
        if (py::len(out) > limit)
            too_large(limit);
        // Every byte was read without reaching the frame's end: the library reports why.
        if (!inflater.attr(CVT_STR("eof")).cast<bool>())
            out = l.lz4_decompress(data);
    }
    return decode_if_named(std::move(out), std::move(decoding));
}

using Compress = py::object (*)(py::object, py::object);
using Uncompress = py::object (*)(py::handle, py::object, py::object);

// A codec class of two static operations, entered in the table under its CompressType member.
void add_codec(py::module_ &m, py::dict &table, py::handle member, const char *name,
               const char *doc, Compress compress, Uncompress uncompress, py::arg_v second) {
    // The module handle is captured so that each uncompress call reads the module's current limit.
    py::handle module = m;
    // The class is stored in the table under its CompressType member, and the same class is also
    // added to the module under `name`.
    table[member] = cvt::ClassBuilder(m, name)
                        .doc(doc)
                        .def_static("compress", compress, py::arg("data"),
                                    py::arg("encoding") = "utf-8")
                        .def_static(
                            "uncompress",
                            [module, uncompress](py::object data, py::object arg) {
                                return uncompress(module, std::move(data), std::move(arg));
                            },
                            py::arg("data"), std::move(second))
                        .finish();
}

} // namespace

// Codecs whose libraries failed to import are simply absent from support_compress. NoneCompress is
// always registered.
CORVANE_MODULE(m) {
    const Libraries &l = libs();
    py::object compress_type =
        py::module_::import("corvane.mod.tradeapi.sdk.common.enums").attr(CVT_STR("CompressType"));
    m.attr(CVT_STR("CompressType")) = compress_type;
    // The module attribute starts at the default limit and can be reassigned later.
    m.attr(kLimitName) = kDefaultLimit;
    const char *data_doc = "Abstract base class for data compress.";
    py::dict table;
    add_codec(m, table, compress_type.attr(CVT_STR("Normal")), "NoneCompress", data_doc,
              none_compress, none_uncompress, py::arg("decoding") = py::none());
    if (l.snappy_compress)
        add_codec(m, table, compress_type.attr(CVT_STR("Snappy")), "SnappyCompress",
                  "Abstract base class for snappy compress.\n"
                  "requires the system library: apt-get install libsnappy-dev\n"
                  "requires the binding: pip install python-snappy",
                  snappy_compress, snappy_uncompress, py::arg("encoding") = "utf-8");
    if (l.gzip_compress)
        add_codec(m, table, compress_type.attr(CVT_STR("Zip")), "GzipCompress", data_doc,
                  gzip_compress, gzip_uncompress, py::arg("decoding") = py::none());
    if (l.lz4_compress)
        add_codec(m, table, compress_type.attr(CVT_STR("LZ")), "Lz4Compress",
                  "Abstract base class for data compress.\nrequires the binding: pip install lz4",
                  lz4_compress, lz4_uncompress, py::arg("decoding") = py::none());
    // The table is published as a module attribute, so lookups see any later changes made to it.
    m.attr(CVT_STR("support_compress")) = table;
    py::handle module = m;
    cvt::def(
        m, "compress_facory",
        [module](py::object compress_type) -> py::object {
            // The table is read from the module at each call, so an unregistered type raises the
            // dict's KeyError.
            return py::object(module.attr(CVT_STR("support_compress")))[compress_type];
        },
        py::arg("compress_type"));
}
