// The demo release's pictures, drawn with QPainter. Lettering uses a small
// built-in pixel font instead of the system's fonts, so the pictures come out
// the same wherever they are drawn.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QString>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "assets.hpp"

namespace assets {
namespace {

// 5 x 7 capitals; '#' is a lit cell.
using glyph = std::array<const char*, 7>;

// Returns a pointer into static tables, valid for the whole run, or null for a character without a
// drawing. Digits and small letters have none either: pixel_text leaves their place blank, so
// texts must be written in capitals.
const glyph* glyph_for(char c) {
    // The order is what finds a letter: 'C' - 'A' is 2, the third entry. The strings need five
    // characters each, because pixel_text reads columns 0 to 4 of seven rows.
    static const std::array<glyph, 26> letters = {{
        {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"},
        {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."},
        {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."},
        {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."},
        {"#####", "#....", "#....", "####.", "#....", "#....", "#####"},
        {"#####", "#....", "#....", "####.", "#....", "#....", "#...."},
        {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."},
        {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"},
        {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."},
        {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."},
        {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"},
        {"#....", "#....", "#....", "#....", "#....", "#....", "#####"},
        {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"},
        {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"},
        {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."},
        {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."},
        {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"},
        {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"},
        {".####", "#....", "#....", ".###.", "....#", "....#", "####."},
        {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."},
        {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."},
        {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."},
        {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."},
        {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"},
        {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."},
        {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"},
    }};
    static const glyph dash = {".....", ".....", ".....", "#####", ".....", ".....", "....."};
    static const glyph bang = {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."};
    // The range check keeps the index between 0 and 25.
    if (c >= 'A' && c <= 'Z') return &letters[static_cast<std::size_t>(c - 'A')];
    if (c == '-') return &dash;
    if (c == '!') return &bang;
    return nullptr;  // a space
}

// Draws text ('^' before a letter puts an acute accent on it) with its top
// left corner at (x, y), each lit cell a square of `cell` pixels, over a drop
// shadow.
void pixel_text(QPainter& p, std::string text, double x, double y, double cell, const QColor& fill,
                const QColor& shadow) {
    // Splits text into two strings of equal length, so that one index serves both: "D^EMO" gives
    // "DEMO" and a mark at index 1. The pen is left as the caller set it; it should be Qt::NoPen,
    // or each cell gets an outline.
    std::string plain;
    std::string accents;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '^' at the very end has no letter to go on; it is kept as a character of its own and
        // takes up a blank place.
        const bool accent = text[i] == '^' && i + 1 < text.size();
        if (accent) ++i;
        plain += text[i];
        accents += accent ? '^' : ' ';
    }
    // The whole shadow is drawn first and the whole lettering second, so no letter's shadow falls
    // on its neighbour.
    for (int pass = 0; pass < 2; ++pass) {
        const double d = pass == 0 ? cell * 0.6 : 0.0;
        p.setBrush(pass == 0 ? shadow : fill);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            // Six cells a character: five columns and one of space. With 5-pixel cells the eight
            // characters of "LE PHARE" take 8 x 30 = 240 pixels, the last 5 of them blank.
            const double left = x + 6.0 * cell * static_cast<double>(i) + d;
            // Two blocks, the upper one a column further right, give the slant. They reach 2.2
            // cells above y, room that the caller has to leave.
            if (accents[i] == '^') {
                p.drawRect(QRectF(left + 3 * cell, y - 2.2 * cell + d, cell, cell));
                p.drawRect(QRectF(left + 2 * cell, y - 1.4 * cell + d, cell, cell * 0.8));
            }
            const glyph* g = glyph_for(plain[i]);
            if (!g) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if ((*g)[row][col] == '#') p.drawRect(QRectF(left + col * cell, y + row * cell + d, cell, cell));
        }
    }
}

// The pixels of a new QImage are not initialised, so the fill is needed: whatever the drawing
// leaves uncovered stays transparent.
QImage canvas(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

// QImage::save reports failure by its result alone; here it becomes an exception, so
// write_pictures stops at the first picture it cannot write.
void save(const QImage& img, const std::filesystem::path& path) {
    if (!img.save(QString::fromStdString(path.string()), "PNG"))
        throw std::runtime_error("cannot write " + path.string());
}

// A lighthouse standing on (cx, base), `height` pixels tall, its beam to the left.
void lighthouse(QPainter& p, double cx, double base, double height, bool beam) {
    // All measures follow from height. For 100 the foot is 26 wide, the top of the tower 16, the
    // lamp room 18 high, and top lies 82 above base. height reaches the upper edge of the lamp
    // room; the roof rises another 0.7 x 18 = 12.6 above that. The caller sets Qt::NoPen
    // beforehand, and the brush is left changed.
    const double bw = height * 0.26, tw = height * 0.16, lamp = height * 0.18;
    const double top = base - height + lamp;
    // Drawn before the tower, which then covers the near end of the beam. It fades to nothing
    // three heights to the left; in small pictures the edge of the image cuts it off sooner.
    if (beam) {
        QLinearGradient g(cx, 0, cx - height * 3, 0);
        g.setColorAt(0, QColor(255, 236, 150, 200));
        g.setColorAt(1, QColor(255, 236, 150, 0));
        p.setBrush(g);
        p.drawPolygon(QPolygonF({QPointF(cx, top - lamp * 0.5), QPointF(cx - height * 3, top - lamp * 2.2),
                                 QPointF(cx - height * 3, top + lamp * 0.9)}));
    }
    const int stripes = 4;
    // Each band is a trapezoid whose lower edge is the next one's upper edge, so the sides run
    // straight. For a height of 100 the widths go 16, 18.5, 21, 23.5, 26. Even bands are red, so
    // the top one is red and the lowest pale.
    for (int i = 0; i < stripes; ++i) {
        const double y0 = top + (base - top) * i / stripes, y1 = top + (base - top) * (i + 1) / stripes;
        const double w0 = tw + (bw - tw) * i / stripes, w1 = tw + (bw - tw) * (i + 1) / stripes;
        p.setBrush(i % 2 ? QColor(236, 236, 240) : QColor(200, 48, 56));
        p.drawPolygon(QPolygonF(
            {QPointF(cx - w0 / 2, y0), QPointF(cx + w0 / 2, y0), QPointF(cx + w1 / 2, y1), QPointF(cx - w1 / 2, y1)}));
    }
    // The dark gallery covers the joint between tower and lamp room: its upper edge, at top - 0.12
    // lamp, is where the lit room ends.
    p.setBrush(QColor(40, 40, 56));
    p.drawRect(QRectF(cx - tw * 0.75, top - lamp * 0.12, tw * 1.5, lamp * 0.16));
    p.setBrush(QColor(255, 224, 110));
    p.drawRect(QRectF(cx - tw * 0.45, top - lamp, tw * 0.9, lamp * 0.88));
    p.setBrush(QColor(200, 48, 56));
    p.drawPolygon(QPolygonF(
        {QPointF(cx - tw * 0.65, top - lamp), QPointF(cx + tw * 0.65, top - lamp), QPointF(cx, top - lamp * 1.7)}));
}

// Night sky over the sea, the lighthouse on the right, the title on the left.
QImage logo(int w, int h) {
    QImage img = canvas(w, h);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The clip rounds the corners of what is painted from here on; outside it the canvas stays
    // transparent.
    QPainterPath frame;
    frame.addRoundedRect(QRectF(0, 0, w, h), 14, 14);
    p.setClipPath(frame);

    const double horizon = h * 0.74;
    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0, QColor(16, 26, 70));
    sky.setColorAt(0.6, QColor(74, 47, 107));
    sky.setColorAt(1, QColor(240, 138, 75));
    p.fillRect(QRectF(0, 0, w, horizon), sky);
    // A fixed start value gives the same stars on each run. The unsigned arithmetic wraps at 2^32,
    // which is well defined.
    std::uint32_t s = 0x2545F491u;
    for (int i = 0; i < 60; ++i) {  // stars
        s = s * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after a few steps, so the lowest eight are
        // dropped before the remainder is taken.
        const double x = (s >> 8) % static_cast<std::uint32_t>(w);
        s = s * 1664525u + 1013904223u;
        // Keeps the stars in the upper 60% of the sky: for h = 220 the horizon is 162.8, the
        // divisor 97 and y runs from 0 to 96. The divisor must not be 0, so h has to be more than
        // a few pixels.
        const double y = (s >> 8) % static_cast<std::uint32_t>(horizon * 0.6);
        // The opacity runs from 90 to 90 + 139 = 229, within the 255 that QColor accepts.
        p.setBrush(QColor(255, 255, 255, 90 + static_cast<int>((s >> 4) % 140)));
        p.drawEllipse(QPointF(x, y), 1.1, 1.1);
    }
    QLinearGradient sea(0, horizon, 0, h);
    sea.setColorAt(0, QColor(24, 74, 104));
    sea.setColorAt(1, QColor(8, 30, 52));
    p.fillRect(QRectF(0, horizon, w, h - horizon), sea);
    p.setBrush(QColor(120, 190, 210, 110));
    // Odd rows start 14 pixels in, half the step of 28, so the waves are staggered. The last row
    // ends 43.5 below the horizon, inside the 57 pixels of sea that a height of 220 leaves.
    for (int row = 0; row < 4; ++row)
        for (int x = (row % 2) * 14; x < w; x += 28)
            p.drawRoundedRect(QRectF(x, horizon + 8 + row * 11, 16, 2.5), 1.2, 1.2);

    // The rock's centre is at 0.70 + 0.26 / 2 = 0.83 of the width, the same as the lighthouse's,
    // so the two must be moved together. It comes first because the tower's foot stands in front
    // of it.
    p.setBrush(QColor(34, 30, 40));  // the rock
    p.drawEllipse(QRectF(w * 0.70, horizon - 10, w * 0.26, 26));
    lighthouse(p, w * 0.83, horizon - 2, h * 0.62, true);

    // Smaller cells for the narrower logo: at a width of 360 a title line is 47 x 4.6, about 216
    // pixels, and ends near x = 232, left of the rock that starts at 252.
    const double cell = w >= 380 ? 5.0 : 4.6;
    const QColor gold(255, 214, 102), shade(20, 16, 40, 200);
    // Lines are placed in cells: a letter is 7 high, so the second line at 9 leaves a gap of 2.
    // The third, at 20, has 4 free cells above it, enough for its accent, which takes 1.1 of them
    // at half size.
    pixel_text(p, "LE PHARE", 16, h * 0.12, cell, gold, shade);
    pixel_text(p, "DE BRUME", 16, h * 0.12 + 9 * cell, cell, gold, shade);
    pixel_text(p, "PATCH FR - D^EMO", 18, h * 0.12 + 20 * cell, cell * 0.5, QColor(240, 240, 255), shade);

    // The border is drawn last and without the clip, which would trim it at the corners. Its
    // rectangle is inset by 1.5, half the pen's width, so the line lies wholly inside the image.
    p.setClipping(false);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 214, 102), 3));
    p.drawRoundedRect(QRectF(1.5, 1.5, w - 3, h - 3), 13, 13);
    return img;
}

QImage icon(const QColor& back, const QColor& rim) {
    QImage img = canvas(64, 64);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rim, 3));
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, back.lighter(130));
    g.setColorAt(1, back);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(24, 74, 104));
    p.drawRect(QRectF(4, 48, 56, 12));
    // The height of 42 is near the limit: the roof's tip comes out at about y = 2.7, so a taller
    // tower would run off the top.
    lighthouse(p, 42, 50, 42, true);
    return img;
}

// A round face: smiling, sad (with a tear) or crossed out.
enum class mood { happy, sad, dizzy };

// Head first, then the features: the eyes depend on whether the mood is dizzy, the mouth on
// whether it is happy, so sad and dizzy share one mouth. The tear and the sparkles go on last,
// without a pen.
QImage face(const QColor& skin, mood m) {
    QImage img = canvas(64, 64);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The bright spot lies up and left of the head's centre (32, 32), which makes the disc look
    // round.
    QRadialGradient g(QPointF(24, 22), 40);
    g.setColorAt(0, skin.lighter(125));
    g.setColorAt(1, skin.darker(115));
    p.setPen(QPen(skin.darker(170), 2.5));
    p.setBrush(g);
    p.drawEllipse(QRectF(4, 4, 56, 56));
    p.setPen(QPen(QColor(40, 30, 30), 3.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    if (m == mood::dizzy) {
        for (double cx : {22.0, 42.0}) {
            p.drawLine(QPointF(cx - 5, 20), QPointF(cx + 5, 30));
            p.drawLine(QPointF(cx + 5, 20), QPointF(cx - 5, 30));
        }
    } else {
        // The brush is set for the eyes and taken away again, because drawPath would otherwise
        // fill the open curve of the mouth.
        p.setBrush(QColor(40, 30, 30));
        p.drawEllipse(QPointF(23, 26), 2.5, 3.5);
        p.drawEllipse(QPointF(41, 26), 2.5, 3.5);
        p.setBrush(Qt::NoBrush);
    }
    QPainterPath mouth;
    // y grows downwards, so a control point below the ends makes a smile: the curve dips from 38
    // to 46 halfway. The other one rises from 47 to 41.5.
    if (m == mood::happy) {
        mouth.moveTo(18, 38);
        mouth.quadTo(32, 54, 46, 38);
    } else {
        mouth.moveTo(20, 47);
        mouth.quadTo(32, 36, 44, 47);
    }
    p.drawPath(mouth);
    p.setPen(Qt::NoPen);
    if (m == mood::sad) {
        p.setBrush(QColor(90, 170, 255));
        QPainterPath tear;
        tear.moveTo(44, 31);
        tear.quadTo(50, 40, 44, 42);
        tear.quadTo(38, 40, 44, 31);
        p.drawPath(tear);
    }
    if (m == mood::happy) {
        p.setBrush(QColor(255, 255, 255, 220));
        // Points 5 pixels out alternate with points 1.3 out on both axes, which gives four-pointed
        // sparkles. They stay inside the 64-pixel canvas: the rightmost tip is at x = 61.
        for (const QPointF& c : {QPointF(10, 10), QPointF(56, 12), QPointF(54, 54)}) {
            p.drawPolygon(
                QPolygonF({c + QPointF(0, -5), c + QPointF(1.3, -1.3), c + QPointF(5, 0), c + QPointF(1.3, 1.3),
                           c + QPointF(0, 5), c + QPointF(-1.3, 1.3), c + QPointF(-5, 0), c + QPointF(-1.3, -1.3)}));
        }
    }
    return img;
}

// The patch makers' mark: a feather duster and their name.
QImage plumeau() {
    QImage img = canvas(100, 55);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 72, 36), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(30, 50), QPointF(17, 24));
    p.setPen(Qt::NoPen);
    const std::array<QColor, 5> colours = {QColor(232, 90, 110), QColor(250, 170, 70), QColor(120, 200, 120),
                                           QColor(90, 160, 230), QColor(170, 110, 210)};
    // Fans the feathers out at -70, -40, -10, 20 and 50 degrees around (17, 25). save and restore
    // undo the shift and the turn, which would otherwise add up from one feather to the next.
    for (int i = 0; i < 5; ++i) {
        p.save();
        p.translate(17, 25);
        p.rotate(-70 + 30 * i);
        p.setBrush(colours[static_cast<std::size_t>(i)]);
        p.drawEllipse(QRectF(-5, -24, 10, 24));
        p.restore();
    }
    // Drawn after the feathers to hide the point where they and the handle meet.
    p.setBrush(QColor(90, 54, 24));
    p.drawEllipse(QPointF(17, 25), 4, 4);
    // The name is split because the space is narrow: "MEAU" is 23 cells of 2.6, so from x = 40 it
    // ends at 99.8 on a canvas 100 wide.
    pixel_text(p, "PLU", 40, 10, 2.6, QColor(60, 60, 90), QColor(0, 0, 0, 50));
    pixel_text(p, "MEAU", 40, 32, 2.6, QColor(60, 60, 90), QColor(0, 0, 0, 50));
    return img;
}

// A speech bubble with three dots: the chat community.
QImage chat() {
    QImage img = canvas(40, 36);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(58, 167, 163));
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(2, 2, 36, 24), 8, 8);
    // The tail begins at y = 24, above the bubble's lower edge at 26, so that the shapes overlap
    // without a gap; simplified() then merges them into one outline.
    bubble.moveTo(10, 24);
    bubble.lineTo(8, 34);
    bubble.lineTo(19, 25);
    p.drawPath(bubble.simplified());
    p.setBrush(Qt::white);
    for (double x : {12.0, 20.0, 28.0}) p.drawEllipse(QPointF(x, 14), 2.6, 2.6);
    return img;
}

// A globe: the forum on the web.
QImage globe() {
    QImage img = canvas(40, 40);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(15, 14), 24);
    g.setColorAt(0, QColor(110, 180, 250));
    g.setColorAt(1, QColor(30, 90, 170));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(2, 2, 36, 36));
    p.setPen(QPen(QColor(255, 255, 255, 210), 1.6));
    // Without a brush the lines below leave the shaded ball visible.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2, 2, 36, 36));
    p.drawEllipse(QRectF(12, 2, 16, 36));
    p.drawLine(QPointF(20, 2), QPointF(20, 38));
    p.drawLine(QPointF(2, 20), QPointF(38, 20));
    // The upper and lower parallels are 9 from the centre of a circle of radius 18, where half the
    // chord is about 15.6; ending at 15 keeps them inside the rim.
    p.drawLine(QPointF(5, 11), QPointF(35, 11));
    p.drawLine(QPointF(5, 29), QPointF(35, 29));
    return img;
}

}  // namespace

void write_pictures(std::string_view edition, const std::filesystem::path& dir) {
    // Comes before the edition is looked at, so the folder exists even when the name turns out to
    // be unknown. A folder that is already there is no error.
    std::filesystem::create_directories(dir);
    if (edition == "file-patcher") {
        // window 420 x 550: logo at (20, 20), first label at y = 250
        save(logo(380, 220), dir / "logo.png");
        save(icon(QColor(30, 50, 110), QColor(255, 214, 102)), dir / "icon.png");
        save(face(QColor(150, 170, 200), mood::sad), dir / "sad.png");
        save(face(QColor(255, 206, 70), mood::happy), dir / "happy.png");
        save(plumeau(), dir / "plumeau.png");
        save(chat(), dir / "discord.png");
        save(globe(), dir / "web.png");
    } else if (edition == "builtin-patcher") {
        // window 400 x 480: logo at (20, 30), first label at y = 250
        save(logo(360, 210), dir / "logo.png");
        save(icon(QColor(96, 40, 96), QColor(240, 240, 255)), dir / "icon.png");
        // This edition's failure picture is the dizzy face under a file name of its own, and there
        // is no happy one to go with it.
        save(face(QColor(240, 150, 90), mood::dizzy), dir / "sadicon.png");
    } else {
        throw std::invalid_argument("no pictures for edition \"" + std::string(edition) + "\"");
    }
}

}  // namespace assets
