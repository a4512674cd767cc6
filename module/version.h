// version.h: the release of ztrel, read by the module (ztrel.__version__)
// and by setup.py.
#ifndef ZTREL_MODULE_VERSION_H
#define ZTREL_MODULE_VERSION_H

#define ZTREL_VERSION "1.0.0"

#endif
