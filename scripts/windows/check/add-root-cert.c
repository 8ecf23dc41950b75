/* Adds a DER-encoded certificate to a Windows "Root" (trusted root
 * authorities) store, so that Schannel (and therefore libcurl) trusts a test
 * server's self-made CA under wine, where there is no certmgr.
 *
 *   add-root-cert.exe [--machine] ca.der
 *
 * The current user's store by default: it needs no elevation and is what
 * Schannel checks too; --machine writes the local machine's store instead.
 * Built with: x86_64-w64-mingw32-gcc -O2 -o add-root-cert.exe add-root-cert.c -lcrypt32
 */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    DWORD location = CERT_SYSTEM_STORE_CURRENT_USER;
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--machine") == 0)
            location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
        else
            path = argv[i];
    }
    if (!path) {
        fprintf(stderr, "usage: add-root-cert [--machine] certificate.der\n");
        return 2;
    }

    FILE *file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "add-root-cert: cannot open %s\n", path);
        return 1;
    }
    unsigned char der[65536];
    size_t size = fread(der, 1, sizeof der, file);
    fclose(file);
    if (size == 0 || size == sizeof der) {
        fprintf(stderr, "add-root-cert: %s is empty or too large for a certificate\n", path);
        return 1;
    }

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root");
    if (!store) {
        fprintf(stderr, "add-root-cert: cannot open the Root store (error %lu)\n", GetLastError());
        return 1;
    }
    /* REPLACE_EXISTING: running it twice (a second check run) is not an error. */
    BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                  (DWORD)size, CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        fprintf(stderr, "add-root-cert: %s is not a DER certificate or was refused (error 0x%08lx)\n",
                path, error);
        return 1;
    }
    printf("added %s to the %s Root store\n", path,
           location == CERT_SYSTEM_STORE_CURRENT_USER ? "current user's" : "local machine's");
    return 0;
}
