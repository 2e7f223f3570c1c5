// SHA-256 through OpenSSL's libcrypto (EVP digests): the digest of bytes in
// memory, of a stream fed in pieces, and of a file read through one
// descriptor.
#include "utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace {

// The high four bits come first, so the byte 0xa7 gives "a7"; 32 bytes fill 64 characters and the
// terminator takes the 65th.
void ToHex(const unsigned char* md, char hex[SHA256_HEX_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        hex[2 * i] = digits[md[i] >> 4];
        hex[2 * i + 1] = digits[md[i] & 15];
    }
    hex[64] = '\0';
}

}  // namespace

// A failure leaves Ctx NULL, which Sha256Update and Sha256Final take as "no digest"; on success
// Sha256Final must follow to free the context.
void Sha256Init(struct Sha256* s) {
    s->Ctx = EVP_MD_CTX_new();
    if (s->Ctx != NULL && EVP_DigestInit_ex(s->Ctx, EVP_sha256(), NULL) != 1) {
        EVP_MD_CTX_free(s->Ctx);
        s->Ctx = NULL;
    }
}

void Sha256Update(struct Sha256* s, const void* data, size_t size) {
    if (s->Ctx == NULL || size == 0)
        return;
    if (EVP_DigestUpdate(s->Ctx, data, size) != 1) {
        // A digest that missed bytes must never be given as a result.
        EVP_MD_CTX_free(s->Ctx);
        s->Ctx = NULL;
    }
}

// An empty hex is the only sign of failure. The context is freed here, so a second call yields the
// empty text.
void Sha256Final(struct Sha256* s, char hex[SHA256_HEX_SIZE]) {
    hex[0] = '\0';
    if (s->Ctx == NULL)
        return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(s->Ctx, md, &len) == 1 && len == 32)
        ToHex(md, hex);
    EVP_MD_CTX_free(s->Ctx);
    s->Ctx = NULL;
}

void Sha256Hex(const void* data, size_t size, char hex[SHA256_HEX_SIZE]) {
    hex[0] = '\0';
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size, md, &len, EVP_sha256(), NULL) == 1 && len == 32)
        ToHex(md, hex);
}

int Sha256File(const char* path, char hex[SHA256_HEX_SIZE]) {
    return Sha256FileAt(AT_FDCWD, path, hex);
}

int Sha256FileAt(int dirFd, const char* name, char hex[SHA256_HEX_SIZE]) {
    hex[0] = '\0';
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait; O_NOFOLLOW makes a
    // symbolic link as the last component fail.
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    // The type is asked of the open descriptor, so it belongs to the very file that is read.
    if (fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    struct Sha256 s;
    Sha256Init(&s);
    if (s.Ctx == NULL) {
        close(fd);
        return ENOMEM;
    }
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd);
            // Called to free the context; the digest of a partly read file is then wiped.
            Sha256Final(&s, hex);
            hex[0] = '\0';
            return err;
        }
        Sha256Update(&s, buf, (size_t)n);
    }
    close(fd);
    Sha256Final(&s, hex);
    // A failed Sha256Update also ends here, as an empty hex.
    return hex[0] != '\0' ? 0 : ENOMEM;
}
