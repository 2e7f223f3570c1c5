// Fuzz target: the media list of the installer and StripToBaseName
// (installer/setup.h, setup_install.h).
//
// The input is the media list of a fake setup directory below the target's
// scratch directory: as "disks", or, when its first byte is odd, as "DISKS"
// alone (the list is then upper-cased up to "end_of_list").  GetDisksData
// reads it into LineBuf; CheckMediaListWords then checks the words the copy
// would place into command lines.  The copy itself (cp, fatal mode) and the
// joining (cat) run commands and are not called.
//
// The input is also parsed as a checksum file (ParseChecksumFile) and as a
// release statement (ParseReleaseStatement).
//
// CheckMediaListWords ends the process (status 1) for a word the shell would
// interpret, which is the refusal it exists for, not a fault.  The target
// only calls it when every blank-separated word of LineBuf is safe, so an
// exit there is a finding: the check refused a word that no split of the
// list can produce.  The input is also given to StripToBaseName.
#include "fuzz_support.h"

#include <strings.h>
#include <sys/stat.h>

#include "setup.h"
#include "setup_install.h"

namespace {

std::string g_setupDir;

// A word the media may hold: an archive piece or one of the media's files
// (any case), never a path or a name with "..".
bool MediaName(const std::string& w)
{
    if (w == "end_of_list")
        return true;
    if (w.find('/') != std::string::npos || w.find("..") != std::string::npos || w == ".")
        return false;
    if (w.size() > 8 && (w.compare(0, 8, "pkg_tar.") == 0 || w.compare(0, 8, "PKG_TAR.") == 0))
        return true;
    for (const char* n : {"disks", "isize", "tsize", "sha256sums", "sha256sums.sig", "signer.pem", "release",
                          "release.sig", "setup"})
        if (strcasecmp(w.c_str(), n) == 0)
            return true;
    return false;
}

// True when every word of the text, split at blanks, tabs, carriage returns
// and line feeds, is one the shell takes as it is and a media name.
bool AllWordsSafe(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && strchr(" \t\r\n", text[i]) != NULL)
            i++;
        size_t j = i;
        while (j < text.size() && strchr(" \t\r\n", text[j]) == NULL)
            j++;
        if (j > i && (!IsShellSafeText(text.substr(i, j - i).c_str()) || !MediaName(text.substr(i, j - i))))
            return false;
        i = j;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("medialist");
    g_setupDir = fuzz::WorkDir() + "/setup";
    mkdir(g_setupDir.c_str(), 0755);
    pPathToSetup = SaveStr_(g_setupDir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool capitals = (data[0] & 1) != 0;
    const std::string lower = g_setupDir + "/disks";
    const std::string upper = g_setupDir + "/DISKS";
    unlink(lower.c_str());
    unlink(upper.c_str());
    fuzz::WriteFile(capitals ? upper : lower, data + 1, size - 1);

    GetDisksData(g_setupDir.c_str());
    const std::string text(LineBuf);
    FUZZ_CHECK(text.size() < LINEBUF_SIZE);
    FUZZ_CHECK(text.size() <= size - 1);
    if (capitals) {
        // Upper case up to the first "end_of_list", which stays as it is.
        size_t end = text.find("end_of_list");
        for (size_t i = 0; i < text.size() && i < end; i++)
            FUZZ_CHECK(!islower((unsigned char)text[i]));
    }
    if (AllWordsSafe(text))
        CheckMediaListWords();

    // The same bytes as a checksum file: every entry read has a lower-case
    // 64-digit digest and a name; a refusal names a line of the text.
    {
        const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
        std::vector<std::pair<std::string, std::string>> sums;
        int bad = 0;
        if (ParseChecksumFile(raw, sums, &bad)) {
            for (const auto& entry : sums) {
                FUZZ_CHECK(entry.second.size() == 64);
                FUZZ_CHECK(strspn(entry.second.c_str(), "0123456789abcdef") == 64);
                FUZZ_CHECK(!entry.first.empty());
            }
        } else {
            FUZZ_CHECK(bad >= 1 && (size_t)bad <= raw.size() + 1);
        }
    }

    // The same bytes as a release statement: a statement taken has its
    // four fields and names only plain file names, each once.
    {
        const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
        ReleaseStatement st;
        if (ParseReleaseStatement(raw, &st).empty()) {
            FUZZ_CHECK(!st.Product.empty() && !st.Version.empty() && st.Date.size() == 10);
            for (size_t i = 0; i < st.Files.size(); i++) {
                FUZZ_CHECK(st.Files[i].first.find('/') == std::string::npos);
                for (size_t j = 0; j < i; j++)
                    FUZZ_CHECK(st.Files[i].first != st.Files[j].first);
            }
        }
    }

    // The same text as an install directory of the command line.
    fuzz::Buf dir(fuzz::Text(data + 1, size - 1));
    size_t before = strlen(dir.get());
    char* base = StripToBaseName(dir.get());
    FUZZ_CHECK(base == dir.get() && strlen(base) <= before);
    FUZZ_CHECK(strstr(base, SETUP_PRODUCT) == NULL && strstr(base, SETUP_MAKER) == NULL);
    StripToBaseName(NULL);
    return 0;
}
