// The six images of the certificate tree, drawn by us.
#pragma once

#include <QIcon>

namespace cv5::manager {
enum CertTreeImage : int {
    kImageCertificate = 0,
    kImagePublicKey = 1,
    kImagePrivateKey = 2,
    kImageData = 3,
    kImageCertificateInvalid = 4,
    kImageContainer = 5,
};

QIcon certTreeIcon(int image);

} // namespace cv5::manager
