#!/usr/bin/env python3
"""Writes the line icon set (24-unit grid, one colour: currentColor) and icon-map.json.

Outline icons are strokes of width 2 (the renderer scales it with the font weight); filled icons
cut their inner mark out of the fill with the even-odd rule, so they read on any background.
Run it after changing a drawing; the SVG files are committed.
"""
import json
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))

STROKE = 'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"'


def svg(body):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
            + body + '</svg>\n')


def stroke(*paths):
    return svg(f'<g {STROKE}>' + ''.join(paths) + '</g>')


def filled(d):
    return svg(f'<path fill="currentColor" fill-rule="evenodd" d="{d}"/>')


def p(d):
    return f'<path d="{d}"/>'


def circle_path(cx, cy, r):
    return f'M{cx - r},{cy}a{r},{r} 0 1,0 {2 * r},0a{r},{r} 0 1,0 {-2 * r},0Z'


def outline(points, half):
    """Closed outline of a thick polyline with mitred joins and square-ish butt ends."""
    def normal(a, b):
        dx, dy = b[0] - a[0], b[1] - a[1]
        length = math.hypot(dx, dy)
        return (-dy / length, dx / length)

    left, right = [], []
    for i, pt in enumerate(points):
        if i == 0:
            n = normal(points[0], points[1])
        elif i == len(points) - 1:
            n = normal(points[-2], points[-1])
        else:
            n1, n2 = normal(points[i - 1], pt), normal(pt, points[i + 1])
            mx, my = n1[0] + n2[0], n1[1] + n2[1]
            ml = math.hypot(mx, my)
            cos = (mx * n1[0] + my * n1[1]) / ml
            n = (mx / ml / cos, my / ml / cos)
        left.append((pt[0] + n[0] * half, pt[1] + n[1] * half))
        right.append((pt[0] - n[0] * half, pt[1] - n[1] * half))
    ring = left + right[::-1]
    return 'M' + 'L'.join(f'{x:.2f},{y:.2f}' for x, y in ring) + 'Z'


def cross(cx, cy, arm, half):
    """One polygon for an x (a plus turned by 45 degrees), so it can be cut out as a whole."""
    pts = [(-half, -arm), (half, -arm), (half, -half), (arm, -half), (arm, half), (half, half),
           (half, arm), (-half, arm), (-half, half), (-arm, half), (-arm, -half), (-half, -half)]
    c = math.cos(math.pi / 4)
    rot = [(cx + x * c - y * c, cy + x * c + y * c) for x, y in pts]
    return 'M' + 'L'.join(f'{x:.2f},{y:.2f}' for x, y in rot) + 'Z'


def cubic(p0, p1, p2, p3, steps=12):
    return [tuple((1 - t) ** 3 * a + 3 * (1 - t) ** 2 * t * b + 3 * (1 - t) * t ** 2 * c + t ** 3 * d
                  for a, b, c, d in zip(p0, p1, p2, p3)) for t in (i / steps for i in range(1, steps + 1))]


# The filled shield as a polygon, for shapes cut from it.
SHIELD_POINTS = ([(12, 2), (20, 5.2), (20, 11)] + cubic((20, 11), (20, 16.4), (16.5, 20.6), (12, 22.1))
                 + cubic((12, 22.1), (7.5, 20.6), (4, 16.4), (4, 11)) + [(4, 5.2)])


def clip(points, keep):
    """Sutherland-Hodgman clip of a polygon by the half-plane keep(x, y) >= 0 (keep is linear)."""
    out = []
    for i, cur in enumerate(points):
        prev = points[i - 1]
        a, b = keep(*prev), keep(*cur)
        if (a >= 0) != (b >= 0):
            t = a / (a - b)
            out.append((prev[0] + t * (cur[0] - prev[0]), prev[1] + t * (cur[1] - prev[1])))
        if b >= 0:
            out.append(cur)
    return out


def polygon(points):
    return 'M' + 'L'.join(f'{x:.2f},{y:.2f}' for x, y in points) + 'Z'


GAP = 2.3  # distance from the slash to each half of a slashed shape
SLASHED_SHIELD = (polygon(clip(SHIELD_POINTS, lambda x, y: (x - y) / math.sqrt(2) - GAP))
                  + polygon(clip(SHIELD_POINTS, lambda x, y: (y - x) / math.sqrt(2) - GAP)))

SHIELD = 'M12 2.5l7.5 3v5.5c0 5-3.3 9-7.5 10.5C7.8 20 4.5 16 4.5 11V5.5z'
SHIELD_FILL = 'M12 2l8 3.2V11c0 5.4-3.5 9.6-8 11.1C7.5 20.6 4 16.4 4 11V5.2z'
CHECK = [(7.5, 12.3), (10.6, 15.3), (16.5, 8.8)]

ICONS = {
    'chevron.left': stroke(p('M15 5l-7 7 7 7')),
    'chevron.right': stroke(p('M9 5l7 7-7 7')),
    'chevron.up.chevron.down': stroke(p('M8 9l4-4 4 4'), p('M8 15l4 4 4-4')),
    'arrow.right': stroke(p('M4 12h16'), p('M14 6l6 6-6 6')),
    'arrow.up.right': stroke(p('M7 17L17 7'), p('M8 7h9v9')),
    'arrow.left.arrow.right': stroke(p('M4 8h16'), p('M16 4l4 4-4 4'), p('M20 16H4'), p('M8 12l-4 4 4 4')),
    'arrow.clockwise': stroke(p('M19.5 12a7.5 7.5 0 1 1-2.2-5.3'), p('M19.5 4v4.6h-4.6')),
    'arrowshape.turn.up.left': stroke(p('M9.5 5L3.5 11l6 6v-3.6c4.5 0 7.6 1.3 10.5 4.6-0.9-5.3-4-8.6-10.5-9.4V5z')),
    'xmark': stroke(p('M6 6l12 12'), p('M18 6L6 18')),
    'xmark.circle.fill': filled(circle_path(12, 12, 10) + cross(12, 12, 5.2, 1.1)),
    'checkmark': stroke(p('M4.5 12.5l5 5L19.5 7')),
    'checkmark.circle.fill': filled(circle_path(12, 12, 10) + outline(CHECK, 1.1)),
    'plus': stroke(p('M12 4.5v15'), p('M4.5 12h15')),
    'minus': stroke(p('M4.5 12h15')),
    'trash': stroke(p('M4 6.5h16'), p('M9.5 6.5V4h5v2.5'), p('M6 6.5l1 13.5h10l1-13.5'), p('M10 10.5v6'), p('M14 10.5v6')),
    'pencil': stroke(p('M15.5 4.5l4 4L8.5 19.5l-5 1 1-5z'), p('M13.5 6.5l4 4')),
    'clock': stroke('<circle cx="12" cy="12" r="9"/>', p('M12 7v5l3.5 2')),
    'globe': stroke('<circle cx="12" cy="12" r="9"/>', p('M3 12h18'),
                    p('M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z')),
    'eye': stroke(p('M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z'), '<circle cx="12" cy="12" r="3"/>'),
    'eye.fill': filled('M1.5 12S5.5 4.5 12 4.5 22.5 12 22.5 12 18.5 19.5 12 19.5 1.5 12 1.5 12z'
                       + circle_path(12, 12, 4.6) + circle_path(12, 12, 2.4)),
    'power': stroke(p('M12 3v8'), p('M6.6 6.6a7.6 7.6 0 1 0 10.8 0')),
    'lock.fill': filled('M6 10.5h12a1.5 1.5 0 0 1 1.5 1.5v8A1.5 1.5 0 0 1 18 21.5H6A1.5 1.5 0 0 1 4.5 20v-8A1.5 1.5 0 0 1 6 10.5z'
                        'M7.5 10.5V8a4.5 4.5 0 0 1 9 0v2.5h-2V8a2.5 2.5 0 0 0-5 0v2.5z'),
    'lock.open.fill': filled('M6 10.5h12a1.5 1.5 0 0 1 1.5 1.5v8A1.5 1.5 0 0 1 18 21.5H6A1.5 1.5 0 0 1 4.5 20v-8A1.5 1.5 0 0 1 6 10.5z'
                             'M14.5 10.5V7a4.5 4.5 0 0 1 9 0v1h-2V7a2.5 2.5 0 0 0-5 0v3.5z'),
    'lock.shield.fill': filled(SHIELD_FILL + 'M9 11h6v5H9z' + 'M10 11V9.5a2 2 0 0 1 4 0V11h-1.2V9.5a0.8 0.8 0 0 0-1.6 0V11z'),
    'shield.slash': stroke(p(SHIELD), p('M3.5 3.5l17 17')),
    'shield.slash.fill': svg(f'<path fill="currentColor" d="{SLASHED_SHIELD}"/>'
                             f'<path {STROKE} d="M3 3l18 18"/>'),
    'shield.checkered': stroke(p(SHIELD), p('M12 2.5v19'), p('M4.5 11h15')),
    'nosign': stroke('<circle cx="12" cy="12" r="9"/>', p('M5.6 5.6l12.8 12.8')),
    'shield.checkmark.fill': filled(SHIELD_FILL + outline(CHECK, 1.1)),
    'person.2': stroke('<circle cx="9" cy="8" r="3.5"/>', p('M2.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6'),
                       p('M15.5 4.8a3.5 3.5 0 0 1 0 6.4'), p('M18 14.4c2.1 0.8 3.5 2.9 3.5 5.6')),
    'person.badge.plus': stroke('<circle cx="10" cy="8" r="3.5"/>', p('M3.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6'),
                                p('M19 8v6'), p('M16 11h6')),
    'house': stroke(p('M3.5 11L12 4l8.5 7'), p('M6 9v11h12V9'), p('M10 20v-5h4v5')),
    'gearshape': stroke('<circle cx="12" cy="12" r="3"/>',
                        p('M12 2.5l1.6 2.4 2.8-0.8 0.6 2.8 2.8 0.6-0.8 2.8 2.4 1.7-2.4 1.6 0.8 2.8-2.8 0.6-0.6 2.8-2.8-0.8'
                          '-1.6 2.4-1.7-2.4-2.8 0.8-0.6-2.8-2.8-0.6 0.8-2.8L2.5 12l2.4-1.7-0.8-2.8 2.8-0.6 0.6-2.8 2.8 0.8z')),
    'line.3.horizontal.decrease': stroke(p('M4 7h16'), p('M7 12h10'), p('M10 17h4')),
    'slider.horizontal.3': stroke(p('M4 6h16'), p('M4 12h16'), p('M4 18h16'),
                                  '<circle cx="9" cy="6" r="1.6"/>', '<circle cx="15" cy="12" r="1.6"/>',
                                  '<circle cx="8" cy="18" r="1.6"/>'),
    'list.bullet.rectangle': stroke('<rect x="3" y="4.5" width="18" height="15" rx="2"/>', p('M7 9.5h.01'), p('M10 9.5h7'),
                                    p('M7 14.5h.01'), p('M10 14.5h7')),
    'bell.slash': stroke(p('M6 16.5V11a6 6 0 0 1 9.6-4.8'), p('M18 10v6.5h-12'), p('M10 20h4'), p('M3.5 3.5l17 17')),
    'bubble.left': stroke(p('M12 4c4.7 0 8.5 3.1 8.5 7s-3.8 7-8.5 7c-1.1 0-2.1-0.2-3.1-0.5L4 19.5l1.4-3.6C4.2 14.6 3.5 12.9 3.5 11 3.5 7.1 7.3 4 12 4z')),
    'bubble.left.fill': svg('<path fill="currentColor" d="M12 3.5c5 0 9 3.3 9 7.5s-4 7.5-9 7.5c-1.2 0-2.3-0.2-3.3-0.5L3.5 20l1.5-4C3.8 14.7 3 13 3 11 3 6.8 7 3.5 12 3.5z"/>'),
    'doc.on.doc': stroke('<rect x="8" y="7.5" width="11.5" height="13.5" rx="2"/>', p('M5.5 16.5H5a1.5 1.5 0 0 1-1.5-1.5V4.5A1.5 1.5 0 0 1 5 3h8.5A1.5 1.5 0 0 1 15 4.5V5')),
    'exclamationmark.triangle': stroke(p('M12 3.5l9.5 16.5h-19z'), p('M12 10v4.5'), p('M12 17.3v.01')),
    'iphone': stroke('<rect x="6.5" y="2.5" width="11" height="19" rx="2.5"/>', p('M10.5 5h3')),
    'iphone.slash': stroke(p('M17.5 13V5a2.5 2.5 0 0 0-2.5-2.5H9c-0.8 0-1.5 0.4-2 1'), p('M6.5 7v12A2.5 2.5 0 0 0 9 21.5h6c0.9 0 1.7-0.5 2.2-1.3'),
                           p('M3.5 3.5l17 17')),
    'laptopcomputer': stroke('<rect x="4.5" y="5" width="15" height="10.5" rx="1.5"/>', p('M2 19h20')),
    'desktopcomputer': stroke('<rect x="2.5" y="3.5" width="19" height="13" rx="1.5"/>', p('M12 16.5V20'), p('M8 20.5h8')),
    'macwindow': stroke('<rect x="2.5" y="4" width="19" height="16" rx="2"/>', p('M2.5 8.5h19'), p('M5.5 6.2h.01'), p('M8 6.2h.01')),
    'rectangle.portrait.and.arrow.right': stroke(p('M13 4.5V4a1.5 1.5 0 0 0-1.5-1.5h-6A1.5 1.5 0 0 0 4 4v16a1.5 1.5 0 0 0 1.5 1.5h6A1.5 1.5 0 0 0 13 20v-.5'),
                                                 p('M9 12h12'), p('M17.5 8.5L21 12l-3.5 3.5')),
    'antenna.radiowaves.left.and.right.slash': stroke('<circle cx="12" cy="11" r="1.5"/>', p('M12 12.5V21'),
                                                      p('M8.5 7.5a5 5 0 0 0 0 7'), p('M15.5 7.5a5 5 0 0 1 0 7'),
                                                      p('M5.5 4.5a9.2 9.2 0 0 0 0 13'), p('M18.5 4.5a9.2 9.2 0 0 1 0 13'),
                                                      p('M3.5 3.5l17 17')),
    'g.circle.fill': filled(circle_path(12, 12, 10)
                            + outline([(12 + 5.2 * math.cos(math.radians(a)), 12 - 5.2 * math.sin(math.radians(a)))
                                       for a in range(40, 361, 10)] + [(12 + 5.2, 12), (12.2, 12)], 1.1)),
    'info.circle': stroke('<circle cx="12" cy="12" r="9"/>', p('M12 11v5.5'), p('M12 7.6v.01')),
    'apple.logo': svg('<path fill="currentColor" d="M16.4 12.6c0-2.2 1.8-3.2 1.9-3.3-1-1.5-2.6-1.7-3.2-1.7-1.4-0.1-2.6 0.8-3.3 0.8s-1.7-0.8-2.9-0.8C7.4 7.6 5.5 8.9 5.5 11.9c0 1.9 0.7 3.8 1.6 5.1 0.8 1.1 1.5 2 2.5 2s1.4-0.6 2.6-0.6 1.5 0.6 2.6 0.6 1.7-1 2.4-2c0.8-1.1 1.1-2.2 1.1-2.3 0 0-2-0.8-1.9-2.1zM14.3 6.2c0.6-0.7 1-1.7 0.9-2.7-0.8 0-1.9 0.6-2.5 1.3-0.5 0.6-1 1.6-0.9 2.6 1 0.1 1.9-0.5 2.5-1.2z"/>'),
    'questionmark.circle': stroke('<circle cx="12" cy="12" r="9"/>', p('M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-0.6 0.3-1 0.9-1 1.5v.7'), p('M12 17h.01')),
}

# The application's own picture (tray, window, .desktop file): the ghost on an accent tile.
ICONS['QuelmoAppIcon'] = (
    '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">'
    '<rect width="256" height="256" rx="58" fill="#2B5E49"/>'
    '<path fill="#F1F2EE" d="M70 196V116a58 58 0 0 1 116 0v80q-9.7 16-19.3 0t-19.4 0q-9.6 16-19.3 0t-19.3 0'
    'q-9.7 16-19.4 0t-19.3 0z"/>'
    '<ellipse cx="106" cy="120" rx="10" ry="13" fill="#1E3F32"/>'
    '<ellipse cx="150" cy="120" rx="10" ry="13" fill="#1E3F32"/>'
    '</svg>\n')

# Names the screens use that share a drawing.
ALIASES = {
    'info': 'info.circle',
    'gear': 'gearshape',
}

for name, text in ICONS.items():
    with open(os.path.join(HERE, name + '.svg'), 'w') as f:
        f.write(text)

mapping = {name: name + '.svg' for name in ICONS}
mapping.update({alias: target + '.svg' for alias, target in ALIASES.items()})
with open(os.path.join(HERE, '..', 'icon-map.json'), 'w') as f:
    json.dump(dict(sorted(mapping.items())), f, indent=1)
    f.write('\n')
