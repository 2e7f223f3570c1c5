/* The English texts of the messages printer-setup uses as printf formats
 * (set 9 of its catalog, examples/printer-setup/printer-setup.txt), so that
 * a translated catalog text is used only when it asks for the same
 * arguments (NlsRegisterEnglishTexts, NlsUtils.h). */
#ifndef PRINTER_SETUP_TEXTS_H
#define PRINTER_SETUP_TEXTS_H

#include "NlsUtils.h"

static const NlsEnglishText PrinterSetupTexts[] = {
    {"9_1", "\nPrinter configuration\n"},
    {"9_2", "  queue        %s\n"},
    {"9_3", "  description  %s\n"},
    {"9_4", "  paper        %s\n"},
    {"9_5", "  copies       %d\n"},
    {"9_6", "  connection   lpd://%s:%d/%s\n"},
    {"9_7", "  connection   ipp://%s:%d/printers/%s\n"},
    {"9_8", "  connection   socket://%s:%d\n"},
    {"9_9", "  connection   serial:%s?baud=%d&parity=%s&delay=%.3f\n"},
    {"9_10", "  connection   parallel:%s%s\n"},
    {"9_11", "  banner       %s\n"},
    {"9_12", "  banner       none\n"},
    {"9_13", "  finishing    %s\n"},
    {"9_14", " (bidirectional)"},
    {"9_15", "Configuration written to %s\n"},
    {"9_16", "%s: can't write %s\n"},
    {"9_17", "usage: %s [-s settings-file] [-n] [-o output-file]\n  -s  start from the values of a settings file\n  -n  apply the settings file without dialogue\n  -o  write the configuration to a file instead of the screen\n"},
    {"9_18", "%s: -n needs a settings file (-s)\n"},
    {"9_19", "%s: the settings file %s cannot be read; nothing was configured\n"},
    {"9_20", "The device must be an absolute path.\n"},
    {"9_21", "%s: the settings file %s was not applied; nothing was configured\n"},
    {"9_22", "%s: %s is %s, not a regular file; the configuration was not written\n"},
    {"9_23", "%s: can't write %s: %s; the configuration was not written\n"},
    {NULL, NULL}};

#endif
