// Names that sysfs gives PCI functions and root complexes.
#pragma once

#include <cstdio>

namespace cli {

// "dddd:bb:dd.f" and nothing after it (port-service entries such as
// "0000:16:02.0:pcie001" are no functions).
inline bool is_pci_address(const char *name)
{
	unsigned d, b, s, f;
	char tail;
	return sscanf(name, "%x:%x:%x.%u%c", &d, &b, &s, &f, &tail) == 4;
}

} // namespace cli
