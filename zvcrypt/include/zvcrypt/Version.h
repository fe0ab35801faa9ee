// The version of the base library, as the module banner reports it.
#pragma once

#define ZVCRYPT_VERSION_MAJOR 1
#define ZVCRYPT_VERSION_MINOR 0
#define ZVCRYPT_VERSION_BUILD 0
#define ZVCRYPT_VERSION_REVISION 0
