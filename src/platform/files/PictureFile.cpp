#include "files/PictureFile.h"
#include "files/PngWriter.h"
#include "base/Exceptions.h"

namespace {

bool isPngName(const QString &path)
{
    return path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
}

} // namespace

void SaveBitmapToFile(const TBitmap &bitmap, const QString &path, Bmp16 sixteen)
{
    if (bitmap.Empty())
        throw Exception(QStringLiteral("Das Bild ist leer"));
    // The content is made, or at least its memory had, before the file is touched.
    std::unique_ptr<FileContent> content;
    if (isPngName(path)) {
        QByteArray png = EncodePng(bitmap.Image());
        if (png.isEmpty())
            throw Exception(msg::OutOfResources);
        content = std::make_unique<BytesContent>(std::move(png));
    } else {
        content = BmpFile(bitmap.Image(), sixteen);
    }
    ReplaceFile(path, *content);
}
