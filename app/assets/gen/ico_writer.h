// Writes Windows icon files (.ico) holding several sizes of one picture, each as a 32-bit
// bitmap with its alpha, the form every icon reader understands.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

QByteArray EncodeIco(const QList<QImage>& images);
