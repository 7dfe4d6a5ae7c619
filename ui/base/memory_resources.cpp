#include "ui/base/memory_resources.h"

#include <algorithm>
#include <deque>

#include <QHashFunctions>
#include <QLocale>
#include <QResource>

namespace ui {

namespace {

void put2(QByteArray& out, quint16 v) {
    out.append(char(v >> 8));
    out.append(char(v & 0xff));
}

void put4(QByteArray& out, quint32 v) {
    for (int shift : {24, 16, 8, 0}) out.append(char((v >> shift) & 0xff));
}

void set4(QByteArray& out, int at, quint32 v) {
    for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (24 - 8 * i)) & 0xff);
}

constexpr quint16 FLAG_DIRECTORY = 0x02;

}  // namespace

QByteArray _resource_bundle(const std::vector<std::pair<QString, QByteArray>>& files) {
    // Qt finds a child by a binary search over the hashes of the names, so the
    // entries of the one folder are written in hash order.
    std::vector<const std::pair<QString, QByteArray>*> order;
    for (const auto& f : files) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return qt_hash(a->first) < qt_hash(b->first); });

    QByteArray names, data, tree;
    // The root folder: no name, every file a child, first child node 1.
    put4(tree, 0);
    put2(tree, FLAG_DIRECTORY);
    put4(tree, static_cast<quint32>(order.size()));
    put4(tree, 1);
    put4(tree, 0);  // last modified, 8 bytes
    put4(tree, 0);
    for (const auto* f : order) {
        const quint32 name_offset = static_cast<quint32>(names.size());
        put2(names, static_cast<quint16>(f->first.size()));
        put4(names, qt_hash(f->first));
        for (QChar c : f->first) put2(names, c.unicode());
        const quint32 data_offset = static_cast<quint32>(data.size());
        put4(data, static_cast<quint32>(f->second.size()));
        data.append(f->second);

        put4(tree, name_offset);
        put2(tree, 0);  // a plain, uncompressed file
        put2(tree, QLocale::AnyTerritory);
        put2(tree, QLocale::C);  // the same file for every locale
        put4(tree, data_offset);
        put4(tree, 0);
        put4(tree, 0);
    }

    QByteArray out("qres");
    put4(out, 2);  // format version
    const int offsets_at = static_cast<int>(out.size());
    put4(out, 0);
    put4(out, 0);
    put4(out, 0);
    const quint32 tree_offset = static_cast<quint32>(out.size());
    out.append(tree);
    const quint32 data_offset = static_cast<quint32>(out.size());
    out.append(data);
    const quint32 names_offset = static_cast<quint32>(out.size());
    out.append(names);
    set4(out, offsets_at, tree_offset);
    set4(out, offsets_at + 4, data_offset);
    set4(out, offsets_at + 8, names_offset);
    return out;
}

bool register_memory_resources(const QString& root,
                               const std::vector<std::pair<QString, QByteArray>>& files) {
    // QResource reads the registered bytes in place and never copies them.
    static std::deque<QByteArray> kept;
    kept.push_back(_resource_bundle(files));
    return QResource::registerResource(reinterpret_cast<const uchar*>(kept.back().constData()),
                                       root);
}

}  // namespace ui
