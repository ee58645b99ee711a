// Payload ciphers of the gateway protocol: none, Base64, RSA (PKCS#1 v1.5) and DES (ECB) under
// Base64. The codecs are classes used without instances, found by EncryptionType member.
#include "cvc/codec_bytes.hpp"
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"

namespace py = pybind11;

namespace {

// The cipher library and the host's Base64 decoder, imported once; a missing library fails
// the module load.
struct Libraries {
    py::object rsa_import_key;
    py::object pkcs1_new;
    py::object des_new;
    py::object des_mode_ecb;
    py::object des_block_size;
    py::object a2b_base64;
};

const Libraries &libs() {
    static cvt::Once<Libraries> store;
    return store.get([] {
        py::module_ des = py::module_::import("Crypto.Cipher.DES");
        return Libraries{
            cvt::get_attr(py::module_::import("Crypto.PublicKey.RSA"), CVT_STR("import_key")),
            cvt::get_attr(py::module_::import("Crypto.Cipher.PKCS1_v1_5"), CVT_STR("new")),
            cvt::get_attr(des, CVT_STR("new")),
            cvt::get_attr(des, CVT_STR("MODE_ECB")),
            cvt::get_attr(des, CVT_STR("block_size")),
            cvt::get_attr(py::module_::import("binascii"), CVT_STR("a2b_base64"))};
    });
}

py::bytes base64_bytes(const cvt::ByteView &in) {
    char *out;
    py::bytes result = cvt::new_bytes(cvc::base64_size(in.size()), &out);
    cvc::base64_encode(in.data(), in.size(), out);
    return result;
}

// Lenient decoding as the host's base64.b64decode does it: bytes or ASCII text, characters
// outside the alphabet skipped, wrong padding refused.
py::object base64_decode(py::handle s) { return libs().a2b_base64(s); }

// The cipher cached in cls.key_store under the key exactly as passed; built and stored on
// first use only once the build has succeeded.
template <typename Build> py::object cached_cipher(py::handle cls, py::handle key, Build build) {
    py::object store = cvt::get_attr(cls, CVT_STR("key_store"));
    if (!PyDict_Check(store.ptr()))
        throw py::type_error("key_store must be a dict");
    PyObject *hit = PyDict_GetItemWithError(store.ptr(), key.ptr());
    if (hit)
        return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred())
        throw py::error_already_set();
    py::object cipher = build();
    if (PyDict_SetItem(store.ptr(), key.ptr(), cipher.ptr()) != 0)
        throw py::error_already_set();
    return cipher;
}

py::object rsa_cipher(py::handle cls, py::handle key) {
    return cached_cipher(cls, key, [&] { return libs().pkcs1_new(libs().rsa_import_key(key)); });
}

py::object des_cipher(py::handle cls, py::handle token) {
    return cached_cipher(cls, token, [&] {
        // A key given as bytes fails here with the host's AttributeError.
        return libs().des_new(cvt::get_attr(token, CVT_STR("encode"))("utf-8"),
                              libs().des_mode_ecb);
    });
}

py::object identity(py::object s, py::args) { return s; }

py::bytes base64_encode(py::object s, py::args) { return base64_bytes(cvt::ByteView(s)); }

py::object base64_decode_codec(py::object s, py::args) { return base64_decode(s); }

py::bytes rsa_encode(py::object cls, py::object data, py::object pub_key) {
    py::object block = cvt::get_attr(rsa_cipher(cls, pub_key), CVT_STR("encrypt"))(data);
    return base64_bytes(cvt::ByteView(block));
}

py::object rsa_decode(py::object cls, py::object data, py::object pri_key) {
    py::object cipher = rsa_cipher(cls, pri_key);
    py::object block = base64_decode(data);
    // The library hands back an empty plaintext for a failed padding check when the sentinel
    // is not bytes. A sentinel of the block's length can never be a plaintext (at most k - 11
    // bytes), so getting it back is the failure, told without a timing difference.
    const std::size_t k = py::len(block);
    char *fill;
    py::bytes sentinel = cvt::new_bytes(k, &fill);
    std::memset(fill, 0, k);
    py::object plain = cvt::invoke_method(cipher, CVT_STR("decrypt"), block, sentinel);
    if (k > 0 && py::len(plain) == k)
        return py::str("ERROR");
    return plain;
}

// The class's own `_block_size` (a subclass or a changed attribute counts): n = size -
// (length mod size), worked out as the host's integers do it.
std::size_t pad_count(py::handle cls, std::size_t length) {
    py::object size = cvt::get_attr(cls, CVT_STR("_block_size"));
    py::object n = size - cvt::steal(PyNumber_Remainder(py::int_(length).ptr(), size.ptr()));
    const long count = cvt::to_integer<long>(n);
    if (count > 255)
        throw py::value_error("bytes must be in range(0, 256)");
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

py::bytes des_encode(py::object cls, py::object code, py::object token) {
    py::object cipher = des_cipher(cls, token);
    py::bytes padded;
    {
        cvt::ByteView plain(code);
        const std::size_t count = pad_count(cls, plain.size());
        char *out;
        padded = cvt::new_bytes(plain.size() + count, &out);
        std::memcpy(out, plain.data(), plain.size());
        std::memset(out + plain.size(), static_cast<int>(count), count);
    }
    py::object encrypted = cvt::invoke_method(cipher, CVT_STR("encrypt"), padded);
    return base64_bytes(cvt::ByteView(encrypted));
}

py::object des_decode(py::object cls, py::object code, py::object token) {
    if (!cvt::truthy(code))
        return code;
    py::object cipher = des_cipher(cls, token);
    py::object plain = cvt::get_attr(cipher, CVT_STR("decrypt"))(base64_decode(code));
    cvt::ByteView view(plain);
    if (view.size() == 0)
        throw py::index_error("index out of range");
    // A wrong key or damaged data shows as malformed padding; never hand back garbage.
    const std::size_t count = cvc::pkcs5_padding(
        view.data(), view.size(), cvt::to_integer<std::size_t>(cvt::get_attr(cls, CVT_STR("_block_size"))));
    if (count == 0)
        throw py::value_error("DES padding is incorrect");
    return py::bytes(reinterpret_cast<const char *>(view.data()), view.size() - count);
}

// Cipher caches hold secrets as their keys: they never show them as text.
py::object key_store_type(py::module_ &m) {
    return cvt::ClassBuilder(m, "_KeyStore", py::make_tuple(py::type::of(py::dict())))
        .def("__repr__",
             [](py::object self) {
                 return py::str("<key store: {} entries>").format(py::len(self));
             })
        .doc("A cipher cache whose text form leaves the keys out.")
        .finish();
}

} // namespace

CORVANE_MODULE(m) {
    libs();
    py::object encryption_type = py::module_::import("corvane.mod.tradeapi.sdk.common.enums")
                                     .attr(CVT_STR("EncryptionType"));
    cvt::set_attr(m, CVT_STR("EncryptionType"), encryption_type);
    py::object key_store = key_store_type(m);

    py::object normal = cvt::ClassBuilder(m, "EncryptionNormal")
                            .def_static("decode", identity, py::arg("s"))
                            .def_static("encode", identity, py::arg("s"))
                            .finish();
    py::object base64 = cvt::ClassBuilder(m, "EncryptionBase64")
                            .def_static("decode", base64_decode_codec, py::arg("s"))
                            .def_static("encode", base64_encode, py::arg("s"))
                            .finish();
    py::object rsa = cvt::ClassBuilder(m, "EncryptionRsaBase64")
                         .attr("key_store", key_store())
                         .def_classmethod("encode", rsa_encode, py::arg("cls"), py::arg("data"),
                                          py::arg("pub_key"))
                         .def_classmethod("decode", rsa_decode, py::arg("cls"), py::arg("data"),
                                          py::arg("pri_key"))
                         .finish();
    py::object des = cvt::ClassBuilder(m, "EncryptionDesBase64")
                         .doc("des ecb加密\npadding: PKCS5")
                         .attr("key_store", key_store())
                         .attr("_block_size", libs().des_block_size)
                         .def_classmethod("encode", des_encode, py::arg("cls"), py::arg("code"),
                                          py::arg("token"))
                         .def_classmethod("decode", des_decode, py::arg("cls"), py::arg("code"),
                                          py::arg("token"))
                         .finish();

    py::dict table;
    table[cvt::get_attr(encryption_type, CVT_STR("Normal"))] = normal;
    table[cvt::get_attr(encryption_type, CVT_STR("Base64"))] = base64;
    table[cvt::get_attr(encryption_type, CVT_STR("RsaBase64"))] = rsa;
    table[cvt::get_attr(encryption_type, CVT_STR("DesBase64"))] = des;
    cvt::set_attr(m, CVT_STR("support_encryption"), table);
    cvt::def(
        m, "encryption_factory",
        [module = py::handle(m)](py::object encryption_type) -> py::object {
            // The table is read at every call; a missing key raises KeyError(key).
            return py::object(
                cvt::get_attr(module, CVT_STR("support_encryption")))[encryption_type];
        },
        py::arg("encryption_type"));
}
