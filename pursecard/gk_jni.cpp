// The Java methods of pursecard.PursecardNative: each calls one GeldKarte function and hands its
// outputs to the caller's result object (setData, setErrorCode, setResult, in this order).
//
// The result object's methods are looked up before anything is sent; a missing one leaves
// NoSuchMethodError pending. A setter that throws leaves its exception pending and the rest are
// not called. Outputs are copied under the library's lock, since the next call frees the reply
// they point into.
#include <jni.h>

#include <cstring>
#include <vector>

#include "gk_library.h"
#include "pursecard/gk_api.h"
#include "pursecard_PursecardNative.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TransactionFn = int (*)(const gk_api_data*, gk_api_result**);

constexpr size_t kVersionOut = 9;        // the version field without its last byte
constexpr size_t kManufacturerOut = 79;  // the manufacturer field without its last byte

struct Setters {
    jmethodID setData = nullptr;
    jmethodID setErrorCode = nullptr;
    jmethodID setResult = nullptr;
};

bool lookUp(JNIEnv* env, jobject result, bool withData, Setters* s) {
    jclass cls = env->GetObjectClass(result);
    if (!cls) return false;
    if (withData) s->setData = env->GetMethodID(cls, "setData", "([B)V");
    if (!env->ExceptionCheck()) s->setErrorCode = env->GetMethodID(cls, "setErrorCode", "([B)V");
    if (!env->ExceptionCheck()) s->setResult = env->GetMethodID(cls, "setResult", "(B)V");
    env->DeleteLocalRef(cls);
    return !env->ExceptionCheck();
}

Bytes bytesOf(JNIEnv* env, jbyteArray array) {
    Bytes bytes(static_cast<size_t>(env->GetArrayLength(array)));
    if (!bytes.empty()) {
        env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                reinterpret_cast<jbyte*>(bytes.data()));
    }
    return bytes;
}

Bytes copyOf(const unsigned char* p, uint32_t n) { return p && n ? Bytes(p, p + n) : Bytes{}; }

// Calls one setter with a new array; false when the call left an exception pending.
bool callWithArray(JNIEnv* env, jobject result, jmethodID method, const Bytes& bytes) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (!array) return false;
    if (!bytes.empty()) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                reinterpret_cast<const jbyte*>(bytes.data()));
    }
    env->CallVoidMethod(result, method, array);
    env->DeleteLocalRef(array);
    return !env->ExceptionCheck();
}

void deliver(JNIEnv* env, jobject result, const Setters& s, const Bytes* data, const Bytes& error,
             int rc) {
    if (data && !callWithArray(env, result, s.setData, *data)) return;
    if (!callWithArray(env, result, s.setErrorCode, error)) return;
    env->CallVoidMethod(result, s.setResult, static_cast<jbyte>(rc));
}

jbyte transaction(JNIEnv* env, jbyteArray data, jobject result, TransactionFn fn) {
    try {
        if (!result) return GK_API_MALFORMED;
        Setters setters;
        if (!lookUp(env, result, true, &setters)) return GK_API_MALFORMED;
        int rc = GK_API_MALFORMED;
        Bytes outData;
        Bytes outError;
        if (data) {
            const Bytes in = bytesOf(env, data);
            const gk_api_data record{static_cast<uint32_t>(in.size()), in.data()};
            auto lock = gk::CallLock();
            gk_api_result* out = nullptr;
            rc = fn(&record, &out);
            if (out) {
                outData = copyOf(out->data, out->data_length);
                outError = copyOf(out->error, out->error_length);
            }
        }
        deliver(env, result, setters, &outData, outError, rc);
        return static_cast<jbyte>(rc);
    } catch (...) {
        return GK_API_MALFORMED;
    }
}

}  // namespace

extern "C" {

#define GK_JNI_TRANSACTION(jname, cname)                            \
    JNIEXPORT jbyte JNICALL Java_pursecard_PursecardNative_##jname( \
        JNIEnv* env, jobject, jbyteArray data, jobject result) {    \
        return transaction(env, data, result, cname);               \
    }
GK_JNI_TRANSACTION(gk_1api_1read_1card_1data, gk_api_read_card_data)
GK_JNI_TRANSACTION(gk_1api_1abbuchen_1einleiten, gk_api_abbuchen_einleiten)
GK_JNI_TRANSACTION(gk_1api_1abbuchen, gk_api_abbuchen)
GK_JNI_TRANSACTION(gk_1api_1abbuchen_1ie, gk_api_abbuchen_ie)
GK_JNI_TRANSACTION(gk_1api_1abbuchen_1iw, gk_api_abbuchen_iw)
GK_JNI_TRANSACTION(gk_1api_1fini, gk_api_fini)
GK_JNI_TRANSACTION(gk_1api_1fini_1i, gk_api_fini_i)
#undef GK_JNI_TRANSACTION

JNIEXPORT jbyte JNICALL Java_pursecard_PursecardNative_gk_1api_1error(JNIEnv* env, jobject,
                                                                      jbyteArray errorCode,
                                                                      jobject result) {
    try {
        if (!result) return GK_API_MALFORMED;
        Setters setters;
        if (!lookUp(env, result, false, &setters)) return GK_API_MALFORMED;
        int rc = GK_API_MALFORMED;
        Bytes outError;
        // A shorter code would be read past its end: refused without a call.
        if (errorCode && env->GetArrayLength(errorCode) >= GK_API_ERROR_CODE_LENGTH) {
            uint8_t code[GK_API_ERROR_CODE_LENGTH];
            env->GetByteArrayRegion(errorCode, 0, GK_API_ERROR_CODE_LENGTH,
                                    reinterpret_cast<jbyte*>(code));
            auto lock = gk::CallLock();
            gk_api_error_result* out = nullptr;
            rc = gk_api_error(code, &out);
            if (out) outError = copyOf(out->error, out->length);
        }
        deliver(env, result, setters, nullptr, outError, rc);
        return static_cast<jbyte>(rc);
    } catch (...) {
        return GK_API_MALFORMED;
    }
}

JNIEXPORT jbyte JNICALL Java_pursecard_PursecardNative_gk_1api_1init(JNIEnv* env, jobject,
                                                                     jbyteArray version,
                                                                     jbyteArray versionOut,
                                                                     jbyteArray manufacturerOut) {
    try {
        if (!versionOut || !manufacturerOut) return GK_API_MALFORMED;
        // Checked before the terminal is opened, so that a refusal leaves it closed.
        if (env->GetArrayLength(versionOut) < static_cast<jsize>(kVersionOut) ||
            env->GetArrayLength(manufacturerOut) < static_cast<jsize>(kManufacturerOut)) {
            if (jclass cls = env->FindClass("java/lang/ArrayIndexOutOfBoundsException")) {
                env->ThrowNew(cls, "versionOut needs 9 bytes and manufacturerOut 79");
            }
            return GK_API_MALFORMED;
        }
        // Terminated, so that a version shorter than the compared part fails the comparison
        // instead of being read past its end.
        Bytes requested = version ? bytesOf(env, version) : Bytes{};
        requested.push_back(0);
        uint8_t versionBytes[kVersionOut];
        uint8_t manufacturerBytes[kManufacturerOut];
        int rc;
        {
            auto lock = gk::CallLock();
            gk_api_info* info = nullptr;
            rc = gk_api_init(reinterpret_cast<const char*>(requested.data()), &info);
            std::memset(versionBytes, 0, sizeof versionBytes);
            std::memset(manufacturerBytes, 0, sizeof manufacturerBytes);
            if (info) {
                std::memcpy(versionBytes, info->version, kVersionOut);
                std::memcpy(manufacturerBytes, info->manufacturer, kManufacturerOut);
            }
        }
        env->SetByteArrayRegion(versionOut, 0, kVersionOut,
                                reinterpret_cast<const jbyte*>(versionBytes));
        env->SetByteArrayRegion(manufacturerOut, 0, kManufacturerOut,
                                reinterpret_cast<const jbyte*>(manufacturerBytes));
        return static_cast<jbyte>(rc);
    } catch (...) {
        return GK_API_MALFORMED;
    }
}

JNIEXPORT jint JNICALL Java_pursecard_PursecardNative_gk_1api_1close(JNIEnv*, jobject) {
    try {
        return gk_api_close();
    } catch (...) {
        return GK_API_TERMINAL_FAILED;
    }
}

}  // extern "C"
