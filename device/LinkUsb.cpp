#include "Link.h"
#include "zvusb_driver.h"

namespace Veltrina {
namespace Zentrovia {

void Link::refreshUsbEnumeration() {
    Zentrovia_libusb_exit();
}

}  // namespace Zentrovia
}  // namespace Veltrina
