// Print-subsystem configuration of the installer: the flag file .tv_cfg that
// tells the queue scripts which spooler runs, the application directory of a
// fresh installation with its /usr link, and the generated scripts (the three
// queue scripts and the wrappers of the package-list key "bat").
#include <errno.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "setup_install.h"

// ---------------------------------------------------------------------------
// Templates.  A tab of the text is written "\t"; every other character stands
// as it is.

const char* const szKavelPrinttvzzTemplate =
    "ToolPath=\"%s\"\n"
    "CfgFlags=`cat ${ToolPath}/.tv_cfg`\n"
    "\n"
    "## Determine configuration\n"
    "for flag in ${CfgFlags}\n"
    "do\n"
    "    case $flag in\n"
    "\tLPRng | V5 | AIX | BSD | CUPS)\n"
    "\t    flConfig=$flag\n"
    "\t    ;;\n"
    "\t*)  ;;\n"
    "    esac\n"
    "done\n"
    "\n"
    "\n"
    "## Main section of the script\n"
    "case ${flConfig:-V5} in\n"
    "    AIX) ## The name says it all... native lpd subsystems\n"
    "\tcd ${ToolPath}\n"
    "\t${ToolPath}/AixInterface $*\n"
    "\t;;\n"
    "\n"
    "    BSD) ## SunOS, DEC-UX, and native Linux lpd subsystems\n"
    "\tTolvinQueue=`pwd`\n"
    "\tTolvinPrinter=`basename $TolvinQueue`\n"
    "\n"
    "\t${ToolPath}/tvr%stty -d$TolvinPrinter -f >%s.log 2>%s.log\n"
    "\t;;\n"
    "\n"
    "    LPRng) ## A BSD subsytem with additional quirks\n"
    "\tTolvinFileSourceDir=`pwd`\n"
    "\texport TolvinFileSourceDir\n"
    "\n"
    "\tTolvinQueue=`echo \"$1\" | sed -e \"s/-P//\"`\n"
    "\tSPOOL_DIR=`echo \"$2\" | sed -e \"s/-d//\"`\n"
    "\tFFL=`echo \"$3\" | sed -e \"s#-e#${SPOOL_DIR}/#\" -e \"s#,# ${SPOOL_DIR}/#g\"`\n"
    "\toptions=`echo \"$4\" | sed -e \"s/-Z/-o/\" -e \"s/,/ -o/g\"`\n"
    "\tTolvinUser_name=`echo \"$5\" | sed -e \"s/-n//\"`\n"
    "\tTolvinHost_name=`echo \"$6\" | sed -e \"s/-h//\"`\n"
    "\n"
    "\tcd ${ToolPath}\n"
    "        ${ToolPath}/tvrtvzztty -d${TolvinQueue} -f $options $FFL 1>>/dev/null 2>>/dev/null\n"
    "\texit 0\n"
    "\t;;\n"
    "\n"
    "    V5)\t## Solaris, HP-UX, SGI, and SCO native lpd subsystems\n"
    "\tPATH=/usr/sbin:/usr/bin\n"
    "\tTolvinPrinter=`/usr/bin/basename $0`\n"
    "\tTolvinRequest_id=$1\n"
    "\tTolvinUser_name=$2\n"
    "\tTolvinTitle=`echo $3 | sed -e \"s/###[ 0-9A-z#].*//\"`\n"
    "\tTolvinCopies=$4\n"
    "\tTolvinOption_list=$5\n"
    "\texport PATH TolvinPrinter TolvinRequest_id TolvinUser_name TolvinTitle TolvinCopies TolvinOption_list\n"
    "\tshift 5\n"
    "\n"
    "\tcd ${ToolPath}\n"
    "\t${ToolPath}/tvr%stty -d$TolvinPrinter -i $*\n"
    "\t;;\n"
    "\n"
    "    CUPS)## Common Unix Printing System support\n"
    "\tPATH=/usr/sbin:/usr/bin\n"
    "\tTolvinPrinter=$PRINTER\n"
    "\tTolvinRequest_id=$1\n"
    "\tTolvinUser_name=$2\n"
    "\tTolvinTitle=$3\n"
    "\tTolvinCopies=$4\n"
    "\tTolvinOption_list=$5\n"
    "\texport PATH TolvinPrinter TolvinRequest_id TolvinUser_name TolvinTitle TolvinCopies TolvinOption_list\n"
    "\tshift 5\n"
    "\n"
    "\tcd ${ToolPath}\n"
    "\t${ToolPath}/tvr%stty -d$TolvinPrinter -i $*\n"
    "\t;;\n"
    "esac";

// Takes one value, the application directory. The last known word in .tv_cfg picks the branch, V5
// if there is none. The LPRng and BSD branch strips option letters from fixed argument positions:
// with SPOOL_DIR /s, "-edfA1,dfA2" becomes "/s/dfA1 /s/dfA2"; sed uses # as its delimiter there
// because the path holds slashes. V5 and CUPS take job, user, title, copies and options as $1 to
// $5, so after "shift 5" only the files remain in $*. In the CUPS branch the options "a b" become
// "-o a -o b".
const char* const szv4DriverTemplate =
    "ToolPath=\"%s\"\n"
    "CfgFlags=`cat ${ToolPath}/.tv_cfg`\n"
    "\n"
    "## Determine configuration\n"
    "for flag in ${CfgFlags}\n"
    "do\n"
    "    case $flag in\n"
    "\tLPRng | V5 | AIX | BSD | CUPS)\n"
    "\t    flConfig=$flag\n"
    "\t    ;;\n"
    "    esac\n"
    "done\n"
    "\n"
    "## Main section of the script\n"
    "case ${flConfig:-V5} in\n"
    "    AIX) ## Native AIX support\n"
    "\tcd ${ToolPath}\n"
    "\n"
    "        PANGO_RC_FILE=${ToolPath}/lib/gtk/modules/etc/pango/pangorc\n"
    "        GTK_IM_MODULE_FILE=${ToolPath}/lib/gtk/modules/etc/gtk-2.0/gtk.immodules\n"
    "        GDK_PIXBUF_MODULE_FILE=${ToolPath}/lib/gtk/modules/etc/gtk-2.0/gdk-pixbuf.loaders\n"
    "\texport PANGO_RC_FILE GTK_IM_MODULE_FILE GDK_PIXBUF_MODULE_FILE\n"
    "\n"
    "\t${ToolPath}/driver -f AIX $* 1>>/dev/null 2>>/dev/null\n"
    "        exit 0;\n"
    "\t;;\n"
    "\n"
    "    LPRng | BSD) ## LPRng support and Force legacy BSD into LPRng model\n"
    "\tTolvinFileSourceDir=`pwd`\n"
    "\texport TolvinFileSourceDir\n"
    "\n"
    "\tPRINTER=`echo \"$1\" | sed -e \"s/-P//\"`\n"
    "\tSPOOL_DIR=`echo \"$2\" | sed -e \"s/-d//\"`\n"
    "\tFFL=`echo \"$3\" | sed -e \"s#-e#${SPOOL_DIR}/#\" -e \"s#,# ${SPOOL_DIR}/#g\"`\n"
    "\tOptionList=`echo \"$4\" | sed -e \"s/-Z/-o/\" -e \"s/,/ -o/g\"`\n"
    "\tUserName=`echo \"$5\" | sed -e \"s/-n/-u /\"`\n"
    "\tTolvinHost_name=`echo \"$6\" | sed -e \"s/-h//\"`\n"
    "\n"
    "\tcd ${ToolPath}\n"
    "        ${ToolPath}/driver -d${PRINTER} $OptionList $FFL 1>>/dev/null 2>>/dev/null\n"
    "\texit 0\n"
    "\t;;\n"
    "\n"
    "    V5) ## Solaris and HP-UX native lpd subsystems\n"
    "        PATH=/usr/sbin:/usr/bin:/bin\n"
    "        PRINTER=`/usr/bin/basename $0`\n"
    "        TolvinRequest_id=`echo \"-o JobID=${1}\"`\n"
    "        UserName=`echo \"-u $2\"`\n"
    "        Title=`echo -t $3 | sed -e \"s/###[ 0-9A-z#].*/-t /\"`\n"
    "        TolvinCopies=`echo \"-o Copies=${4}\"`\n"
    "        OptList=$5\n"
    "        export PATH PRINTER TolvinRequest_id UserName Title TolvinCopies OptList\n"
    "        shift 5\n"
    "\n"
    "\tHOSTOS=`uname -s`\n"
    "\tcase $HOSTOS in\n"
    "\t\tHP-UX)\n"
    "        \t\tOptionList=`echo $OptList | sed -e \"s/ -oBSD[A-z0-9].*//g\" -e\"s/ / -o/g\" -e\"s/^/ -o/\"`\n"
    "\t\t\texport OptionList\n"
    "\t\t;;\n"
    "\n"
    "\t\tSunOS)\n"
    "\t\t        OptionList=`echo $OptList | sed -e \"s/flist=['A-z0-9].*//g\" -e\"s/ / -o/g\" -e\"s/^/ -o/\"`\n"
    "\t\t\texport OptionList\n"
    "\t\t;;\n"
    "\tesac\n"
    "\n"
    "        # Set the default display value - must be explicitly added to xhost permissions\n"
    "\tDISPLAY=:0.0\n"
    "\texport DISPLAY\n"
    "        cd ${ToolPath}\n"
    "        ${ToolPath}/driver -d${PRINTER} $OptionList $* 1>>/dev/null 2>>/dev/null\n"
    "        exit 0\n"
    "        ;;\n"
    "\n"
    "    CUPS) ## Common Unix Printing System support\n"
    "        PATH=/usr/sbin:/usr/bin:/bin\n"
    "        RequestID=`echo \"$1\" | sed -e \"s/^/-o JobID=/g\"`\n"
    "        UserName=`echo \"$2\" | sed -e \"s/^/-u /g\" -e \"s/\\\"//g\"`\n"
    "        Title=`echo \"$3\" | sed -e \"s/^/-t /g\" -e \"s/\\\"//g\"`\n"
    "        Copies=`echo \"$4\" | sed -e \"s/^/-o Copies=/g\"`\n"
    "        OptionList=`echo \"$5\" | sed -e \"s/ / -o /g\" -e \"s/^/-o /\" -e \"s/\\\"//g\"`\n"
    "        shift 5\n"
    "\n"
    "        cd ${ToolPath}\n"
    "\n"
    "        # Set the default display value - must be explicitly added to xhost permissions\n"
    "        DISPLAY=:0.0\n"
    "        export DISPLAY\n"
    "        ${ToolPath}/driver -d${PRINTER} $OptionList $* 1>>/dev/null 2>>/dev/null\n"
    "        exit 0\n"
    "        ;;\n"
    "esac";

// Takes two values in this order: application directory, then spool directory, which only the BSD
// branch uses. The branches run qsf again until it exits with 0. Standard input can be read only
// once, so BSD saves it to a file named with the shell's process number before the loop, and LPRng
// does so when a -f argument is "(stdin)". That file must stay until the loop ends; LPRng deletes
// only when flRemoveJob says it made one.
const char* const szKavelQSFTemplate =
    "ToolPath=\"%s\"\n"
    "CfgFlags=`cat ${ToolPath}/.tv_cfg`\n"
    "SpoolDir=\"%s\"\n"
    "\n"
    "# Determine configuration\n"
    "for flag in ${CfgFlags}\n"
    "do\n"
    "    case $flag in\n"
    "\tLPRng | V5 | AIX | BSD | CUPS)\n"
    "\t    flConfig=$flag\n"
    "\t    ;;\n"
    "\n"
    "\t*)  ;;\n"
    "    esac\n"
    "done\n"
    "\n"
    "\n"
    "# Main section of the script\n"
    "case ${flConfig:-V5} in\n"
    "    AIX) # The name says it all... native lpd subsystems\n"
    "\tcd ${ToolPath}\n"
    "\n"
    "\t_exitVal=1\n"
    "\twhile [ $_exitVal -ne 0 ]\n"
    "\tdo\n"
    "\t    ${ToolPath}/qsf $*\n"
    "\t    _exitVal=$?\n"
    "\tdone\n"
    "\n"
    "\t;;\n"
    "\n"
    "    BSD) # SunOS, DEC-UX, and native Linux lpd subsystems\n"
    "\tTolvinQueue=`pwd`\n"
    "\tTolvinPrinter=`basename ${TolvinQueue}`\n"
    "\n"
    "\t# Store STDIN in temporary file\n"
    "\tcat <&0 > ${SpoolDir}/${TolvinPrinter}/${TolvinPrinter}.$$\n"
    "\n"
    "\t_exitVal=1\n"
    "\twhile [ $_exitVal -ne 0 ]\n"
    "\tdo\n"
    "\t    ${ToolPath}/qsf ${SpoolDir}/${TolvinPrinter}/${TolvinPrinter}.$$\n"
    "\t    _exitVal=$?\n"
    "\tdone\n"
    "\n"
    "\t# Remove temporary file\n"
    "\trm -f ${SpoolDir}/${TolvinPrinter}/${TolvinPrinter}.$$\n"
    "\t;;\n"
    "\n"
    "    LPRng) # A BSD subsytem with additional quirks\n"
    "\tTolvinQueue=`pwd`\n"
    "\tTolvinPrinter=`basename ${TolvinQueue}`\n"
    "\n"
    "\t# OK... what are we looking for\n"
    "\tfiles=\n"
    "\twhile getopts C:A:F:H:J:L:P:Q:a:d:e:f:h:j:k:l:n:s:w:y:t:x: opt\n"
    "\tdo\n"
    "\t    case $opt in\n"
    "\t\tf)  files=\"$files $OPTARG\"\n"
    "\t\t    ;;\n"
    "\t\t*)\n"
    "\t\t    ;;\n"
    "\t    esac\n"
    "\tdone\n"
    "\n"
    "\t# Store STDIN in temporary file if needed...\n"
    "\tpJob=\n"
    "\tflRemoveJob=\"False\"\n"
    "\tfor file in $files\n"
    "\tdo\n"
    "\t    if [ \"$file\" = \"(stdin)\" ]\n"
    "\t    then\n"
    "\t\tcat <&0 > ${SPOOL_DIR}/${TolvinPrinter}.$$\n"
    "\t\tpJob=\"${SPOOL_DIR}/${TolvinPrinter}.$$\"\n"
    "\t\tflRemoveJob=\"True\"\n"
    "\t    else\n"
    "\t\tpJob=\" $pJob $file\"\n"
    "\t    fi\n"
    "\tdone\n"
    "\n"
    "\t# Continue until qsf does the job\n"
    "\t_exitVal=1\n"
    "\twhile [ $_exitVal -ne 0 ]\n"
    "\tdo\n"
    "\t    ${ToolPath}/qsf $pJob\n"
    "\t    _exitVal=$?\n"
    "\tdone\n"
    "\n"
    "\t# Remove temporary file if needed...\n"
    "\tif [ ${flRemoveJob:-False} = \"True\" ]\n"
    "\tthen\n"
    "\t    rm -f $pJob\n"
    "\tfi\n"
    "\t;;\n"
    "\n"
    "    V5) # Solaris, HP-UX, SGI, and SCO native lpd subsystems\n"
    "\tPATH=/usr/sbin:/usr/bin\n"
    "\tTolvinPrinter=`/usr/bin/basename $0`\n"
    "\tTolvinRequest_id=$1\n"
    "\tTolvinUser_name=$2\n"
    "\tTolvinTitle=$3\n"
    "\tTolvinCopies=$4\n"
    "\tTolvinOption_list=$5\n"
    "\texport PATH TolvinPrinter TolvinRequest_id TolvinUser_name TolvinTitle TolvinCopies TolvinOption_list\n"
    "\n"
    "\tshift 5\n"
    "\n"
    "\tcd ${ToolPath}\n"
    "\t_exitVal=1\n"
    "\twhile [ $_exitVal -ne 0 ]\n"
    "\tdo\n"
    "\t    ${ToolPath}/qsf $*\n"
    "\t     _exitVal=$?\n"
    "\tdone\n"
    "\t;;\n"
    "\n"
    "    CUPS) # Common Unix Printing System \n"
    "\tPATH=/usr/sbin:/usr/bin\n"
    "\tTolvinPrinter=$PRINTER\n"
    "\tTolvinRequest_id=$1\n"
    "\tTolvinUser_name=$2\n"
    "\tTolvinTitle=$3\n"
    "\tTolvinCopies=$4\n"
    "\tTolvinOption_list=$5\n"
    "\texport PATH TolvinPrinter TolvinRequest_id TolvinUser_name TolvinTitle TolvinCopies TolvinOption_list\n"
    "\n"
    "\tshift 5\n"
    "\n"
    "\tcd ${ToolPath}\n"
    "\t_exitVal=1\n"
    "\twhile [ $_exitVal -ne 0 ]\n"
    "\tdo\n"
    "\t    ${ToolPath}/qsf $*\n"
    "\t     _exitVal=$?\n"
    "\tdone\n"
    "\t;;\n"
    "esac";

// Takes three values: the directory for cd, then the directory and the name of the program. The
// caller's directory is exported before the cd, after which pwd would no longer give it. Because
// of exec the program replaces the shell, so its exit status reaches the caller directly. This
// template does not read .tv_cfg.
const char* const szSimpleScriptTemplate =
    "\n"
    "TolvinFileSourceDir=`pwd`\n"
    "export TolvinFileSourceDir\n"
    "\n"
    "cd %s\n"
    "exec %s/%s $*\n";

// ---------------------------------------------------------------------------
// Banner and template filling.


std::string SetupBanner(int year)
{
    // SETUP_BANNER_WIDTH must be at least 8: the border takes four characters on either side, and
    // the unsigned room below would wrap round for a smaller width.
    const std::string hashes(SETUP_BANNER_WIDTH, '#');
    const std::string frame = "##" + std::string(SETUP_BANNER_WIDTH - 4, ' ') + "##";

    // The notice sits between "##  " and "  ##", padded with blanks.
    char notice[128];
    // With a four-digit year the notice is 55 characters long, well inside the buffer; snprintf
    // would cut a longer one instead of overrunning it.
    snprintf(notice, sizeof notice, "(c) Copyright %d Mardenvale Services for Unix Systems", year);
    const size_t room = SETUP_BANNER_WIDTH - 8;
    std::string text(notice);
    // Cutting the text to the room keeps the unsigned subtractions below from wrapping to a huge
    // padding length.
    if (text.size() > room)
        text.resize(room);
    // An odd blank goes to the right: at a width of 80, for instance, room is 72 and the
    // 55-character notice leaves 17 blanks, 8 on the left and 9 on the right.
    const size_t left = (room - text.size()) / 2;
    const std::string middle = "##  " + std::string(left, ' ') + text +
                               std::string(room - text.size() - left, ' ') + "  ##";

    // The lines start with #, so the shell reads the whole banner as comments. The double line
    // break leaves an empty line before the script text.
    return hashes + "\n" + frame + "\n" + middle + "\n" + frame + "\n" + hashes + "\n\n";
}

// Puts the values in place of the "%s" marks, first to first, in one pass. This is not printf: any
// other % is copied as it stands, "%%" stays two characters, and there is no length limit.
// Inserted values are not scanned again, so a "%s" inside a value survives. For example, "cd %s"
// with "/a" gives "cd /a". Nothing is quoted for the shell; the template has to supply any quotes.
std::string FillTemplate(const char* tmpl, const char* const* values, int count)
{
    std::string out;
    // A NULL template yields an empty text, so WriteScript would then write just the shell line
    // and the banner.
    if (tmpl == NULL)
        return out;
    int next = 0;
    for (const char* p = tmpl; *p; ++p) {
        // Looking at p[1] is in bounds even for a % at the very end, since it then reads the
        // terminating zero.
        if (p[0] == '%' && p[1] == 's') {
            // A missing or NULL value leaves its place empty. The counter still advances, so the
            // values after a NULL one keep their own places.
            if (next < count && values[next] != NULL)
                out += values[next];
            ++next;
            // Steps over the %; the loop's own increment then steps over the s.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Gives the year in local time for the banner, with 1970 as the fallback when the time cannot be
// converted.
static int CurrentYear()
{
    time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local) == NULL)
        return 1970;
    // tm_year counts from 1900, so 124 stands for 2024.
    return local.tm_year + 1900;
}

// Writes shell line, banner and filled template to `path` with mode 755.
// The file is replaced through a temporary file beside it: never written
// through a link planted at its name, never left half written.  1 when
// written.
static int WriteScript(const char* path, const char* shellLine, const char* tmpl,
                       const char* const* values, int count)
{
    std::string text = std::string(shellLine ? shellLine : "") + "\n";
    text += SetupBanner(CurrentYear());
    text += FillTemplate(tmpl, values, count);
    int err = 0;
    SetupChangeWrite(path, text, [&] {
        RemoveStaleTemps(path);
        err = SafeReplaceWrite(path, text.data(), text.size(), 0755, -1);
    });
    if (err != 0) {
        fprintf(stderr, "ERROR: can't open file, %s\n", path);
        PutLogMsg("WARNING_MSG: %s: %s\n", path, strerror(err));
        errno = err;  // for the caller's message
        return 0;
    }
    return 1;
}

// A file of the installation that could not be written, in a run: the
// suite is incomplete without it, so the run fails, naming the file and the
// system's reason (err) on the terminal and in the log.
static void FailUnwritten(const char* what, const char* path, int err)
{
    // The reason comes in as a parameter rather than being read from errno here, where earlier
    // calls could already have changed it.
    SetupSay("ERROR: the %s %s could not be written: %s; the installation is incomplete\n", what,
             path, strerror(err));
    SetupEndRun(SetupFailureStatus());
}

int generateKavelPrinttvzzScript(const char* path, const char* shellLine, const char* tmpl)
{
    // The order must follow the template: ToolPath, then the program name and the two log names of
    // the BSD branch, then the program names of V5 and CUPS. The LPRng branch spells its program
    // name out and takes no value. Adding or removing a "%s" in the template means changing this
    // list and the count of 6.
    const char* values[] = {pAppDir, SETUP_PRODUCT, "tolvin" SETUP_PRODUCT, "tolvin" SETUP_PRODUCT,
                            SETUP_PRODUCT, SETUP_PRODUCT};
    return WriteScript(path, shellLine, tmpl, values, 6);
}

int generatev4DriverScript(const char* path, const char* shellLine, const char* tmpl)
{
    const char* values[] = {pAppDir};
    return WriteScript(path, shellLine, tmpl, values, 1);
}

// spoolText becomes SpoolDir in the script, the parent of the per-printer directories in which the
// BSD branch keeps its temporary file. Returns 1 when written, else 0.
int generateKavelQSFScript(const char* path, const char* shellLine, const char* tmpl,
                           const char* spoolText)
{
    const char* values[] = {pAppDir, spoolText};
    return WriteScript(path, shellLine, tmpl, values, 2);
}

// With szSimpleScriptTemplate, value1 and value2 are both the program's directory and value3 is
// its name. Nothing is returned: a failed write ends the run if flSetupChanged is set, and
// otherwise leaves only the messages of WriteScript.
void GenSimpleScript(const char* path, const char* shellLine, const char* tmpl,
                     const char* value1, const char* value2, const char* value3)
{
    const char* values[] = {value1, value2, value3};
    if (!WriteScript(path, shellLine, tmpl, values, 3) && flSetupChanged)
        FailUnwritten("program wrapper", path, errno);  // the wrapper the list asked for
}

// ---------------------------------------------------------------------------
// Flag file, application directory, queue scripts.

int createPrintingSubsystemFile(const char* appDir)
{
    const char* flags = " BSD ";
    if (SniffLprng())
        flags = " LPRng ";
    if (SniffCUPS())
        flags = " CUPS ";  // CUPS wins over LPRng
    char* path = SaveStr("%s/.tv_cfg", appDir);
    int err = 0;
    SetupChangeWrite(path, flags, [&] {
        RemoveStaleTemps(path);
        err = SafeReplaceWrite(path, flags, strlen(flags), 0644, -1);
    });
    if (err != 0) {
        fprintf(stderr, "ERROR: couldn't open %s\n", path);
        PutLogMsg("WARNING_MSG: %s: %s\n", path, strerror(err));
        if (flSetupChanged)
            FailUnwritten("print-system file", path, err);  // the suite cannot tell its print system
    }
    PutMem(path);
    return err == 0;
}

void createInstallationDirectories(const char* installDir)
{
    if (strcmp(installDir, SETUP_DEFAULT_DIR) != 0) {
        // Each directory is made whole (its mode given before it takes its
        // name), so that a run cut short leaves none without its mode.
        char* app = SaveStr("%s/%s/%s", installDir, SETUP_MAKER, SETUP_PRODUCT);
        CreateDirWhole(app, "775");
        PutMem(app);
        char* maker = SaveStr("%s/%s", SETUP_DEFAULT_DIR, SETUP_MAKER);
        if (SetupEntryType(maker) == 0)
            CreateDirWhole(maker, "775");
        PutMem(maker);
        SetupChangeLink(std::string(installDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT,
                        SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT, [installDir] {
            SysCmd(17, 2, "-s %s/%s/%s %s/%s/%s", installDir, SETUP_MAKER, SETUP_PRODUCT,
                   SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
        });
    } else {
        CreateDirWhole(pAppDir, "755");
    }
}

// A queue script that could not be written: the suite cannot print without it.
static void RequireWritten(int written, const char* path)
{
    // errno still holds the value set by WriteScript, as nothing runs between its return and this
    // test. Unlike GenSimpleScript, this does not look at flSetupChanged: a missing queue script
    // ends the run either way.
    if (!written)
        FailUnwritten("queue script", path, errno);
}

void createQueueScripts(const char* spoolDir)
{
    SetupStep("writing the queue scripts");
    char* path = SaveStr("%s/KavelPrinttvzz", pAppDir);
    RequireWritten(generateKavelPrinttvzzScript(path, SETUP_SHELL_LINE, szKavelPrinttvzzTemplate),
                   path);
    PutMem(path);

    path = SaveStr("%s/v4DriverScript", pAppDir);
    RequireWritten(generatev4DriverScript(path, SETUP_SHELL_LINE, szv4DriverTemplate), path);
    PutMem(path);

    path = SaveStr("%s/%s%s", pAppDir, SETUP_MAKER, "QSF");
    char* spool = SaveStr("%s/%s", spoolDir, SETUP_PRODUCT);
    RequireWritten(generateKavelQSFScript(path, SETUP_SHELL_LINE, szKavelQSFTemplate, spool), path);
    PutMem(spool);
    PutMem(path);

    static const char printconf[] = "/usr/share/printconf/util";
    if (SniffLprng() && SetupEntryListed(printconf, NULL) && !SetupEntryListed(printconf, "KavelPrinttvzz")) {
        const std::string link = std::string(printconf) + "/KavelPrinttvzz";
        SetupNoteWritten(link, SETUP_NOTE_FILE);
        SetupChangeLink(std::string(pTargetInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT "/KavelPrinttvzz",
                        link, [] {
            SysCmd(17, 1, "-s %s/%s/%s/KavelPrinttvzz %s/KavelPrinttvzz", pTargetInstallDir,
                   SETUP_MAKER, SETUP_PRODUCT, printconf);
        });
    }
}
