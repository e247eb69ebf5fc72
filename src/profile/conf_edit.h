// The pieces the configuration file editors share: the files they edit, the
// temporary copy an edit works on (named, filled, moved over the file or
// abandoned) and the key lines inside it. The editors themselves are
// ldap_conf_set.cpp (key lines through a temporary copy), conf_sssd_line.cpp
// (SSSD's key lines in place), conf_section_name.cpp (section headers) and
// conf_section_set.cpp (section bodies merged with new pairs).
#pragma once

#include <unistd.h>

#include <cstddef>

#include "foundation/system_paths.h"
#include "internal/temp_file.h"
#include "kelbc_error.h"
#include "kelbc_hash.h"

#define SSSD_CONF VEXO_PATH_SSSD_CONF
#define SSSD_CONF_TEMPLATE VEXO_PATH_SSSD_CONF_TEMPLATE
#define NSLCD_CONF VEXO_PATH_NSLCD_CONF
#define NSLCD_CONF_TEMPLATE VEXO_PATH_NSLCD_CONF_TEMPLATE
#define DOMAIN_PLACEHOLDER "domain/example.com"
#define TMP_CONF_SIZE 4096
#define CONF_LINE_SIZE 1024

namespace vexo {

// Makes sure the configuration file exists, from its template when there is one.
int ConfFileEnsure(const char *szFile, const char *szTemplate);

// Names and fills a fresh temporary copy. *pCopyFailed tells that an
// existing file could not be copied (the copy is then empty).
void GenTmpConf(const char *szConfFile, const char *szTemplate, char *szTmpFile, size_t cbTmpFile, bool *pCopyFailed);

// Sets the line of one key: key, separator (one space when NULL), value.
int ConfLineSet(const char *szFile, const char *szKey, const char *szVal, const char *szSep);

// Removes the line of one key; an absent key is no failure.
int ConfLineRemove(const char *szFile, const char *szKey);

// Moves the edited copy over the file and gives it mode 0644.
int ConfCommit(const char *szTmp, const char *szFile);

// Gives an edited file mode 0644.
int ChmodConf(const char *szFile);

// Abandons an edit whose existing file could not be copied: the file stays as it was.
int AbandonCopy(const char *szTmp);

}  // namespace vexo
