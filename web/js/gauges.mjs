// The drawing of the throughput odometer and its five mini gauges: arcs, ticks and needles in SVG. Pure
// functions returning markup; angles are degrees from straight up, clockwise.
import { fmtTickLabel, niceTicks, odometerTheta, tickLabelShift } from './throughput.mjs';

const r3 = (n) => Math.round(n * 1000) / 1000;

export function polarPoint(cx, cy, r, theta) {
  const rad = (theta * Math.PI) / 180;
  return [r3(cx + r * Math.sin(rad)), r3(cy - r * Math.cos(rad))];
}

export function arcPath(cx, cy, r, fromTheta, toTheta) {
  const [x1, y1] = polarPoint(cx, cy, r, fromTheta);
  const [x2, y2] = polarPoint(cx, cy, r, toTheta);
  const large = toTheta - fromTheta > 180 ? 1 : 0;
  return `M ${x1} ${y1} A ${r} ${r} 0 ${large} 1 ${x2} ${y2}`;
}

const SWEEP_FROM = -135;
const SWEEP = 270;
const at = (fraction) => SWEEP_FROM + SWEEP * fraction;

// The dial: three fixed zone arcs, a group for the ticks, and the needle (turned by the page through CSS).
export function odometerSvg() {
  const zones = [[0, 0.08, 'zone-track'], [0.08, 0.9, 'zone-good'], [0.9, 1, 'zone-peak']]
    .map(([from, to, cls]) => `<path class="${cls}" d="${arcPath(120, 122, 84, at(from), at(to))}"/>`).join('');
  return `<svg class="odometer-dial" viewBox="0 0 240 200" aria-hidden="true" focusable="false">
    <g class="zones">${zones}</g><g id="odometer-ticks" class="ticks"></g>
    <line id="odometer-needle" class="needle" x1="120" y1="122" x2="120" y2="44"/><circle class="hub" cx="120" cy="122" r="6"/></svg>`;
}

// Tick marks (radius 90 to 98) and labels (radius 107) from 0 to `max`, five of them.
export function odometerTicksSvg(max) {
  return niceTicks(0, max, 5).map((v) => {
    const theta = odometerTheta(v, max);
    const [x1, y1] = polarPoint(120, 122, 90, theta);
    const [x2, y2] = polarPoint(120, 122, 98, theta);
    const [lx, ly] = polarPoint(120, 122, 107, theta);
    return `<line x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}"/><text x="${lx}" y="${r3(ly + tickLabelShift(theta))}" text-anchor="middle">${fmtTickLabel(v)}</text>`;
  }).join('');
}

export const MINI_GAUGES = [
  { id: 'tps-mini', unit: 'tok/s', label: 'TPS while generating', title: 'Rate while generating — not tok/min ÷ 60', max: 67 },
  { id: 'prefill-tps-mini', unit: 'tok/s', label: 'Prefill', max: 600, peak: true },
  { id: 'decode-tps-mini', unit: 'tok/s', label: 'Decode', max: 70, peak: true },
  { id: 'rpm-mini', unit: 'req/min', label: 'RPM', max: 20, divider: true },
  { id: 'cache-hit-mini', unit: '%', label: 'Cache hit', title: '% of prompt tokens reused from a prior turn instead of reprocessed — higher is faster', max: 100 },
];

function miniGaugeHtml(g) {
  const ticks = [-135, 0, 135].map((theta) => {
    const [x1, y1] = polarPoint(70, 74, 44, theta);
    const [x2, y2] = polarPoint(70, 74, 50, theta);
    return `<line x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}"/>`;
  }).join('');
  const peakMark = g.peak ? `<line id="${g.id}-peak" class="peak-mark" x1="70" y1="20" x2="70" y2="30" hidden/>` : '';
  const peakReadout = g.peak
    ? `<div class="mini-peak" id="${g.id}-peak-readout" hidden>peak <span id="${g.id}-peak-num"></span></div>` : '<div class="mini-peak"></div>';
  const title = g.title ? ` title="${g.title}"` : '';
  return `<div class="mini-gauge" data-gauge="${g.id}">${peakReadout}
    <svg class="mini-dial" viewBox="0 0 140 120" aria-hidden="true" focusable="false">
      <path class="track" d="${arcPath(70, 74, 50, -135, 135)}"/><g class="ticks">${ticks}</g>${peakMark}
      <line id="${g.id}-needle" class="needle" x1="70" y1="74" x2="70" y2="27.57"/><circle class="hub" cx="70" cy="74" r="4"/></svg>
    <div class="mini-readout" id="${g.id}-readout" role="meter" aria-label="${g.label}" aria-valuemin="0" aria-valuemax="${g.max}" aria-valuenow="0" aria-valuetext="—">
      <span class="mini-num" id="${g.id}-num">—</span> <span class="mini-unit">${g.unit}</span></div>
    <div class="mini-label"${title}>${g.label}</div></div>`;
}

export function miniGaugesHtml() {
  return MINI_GAUGES.map((g) => `${g.divider ? '<div class="mini-divider" aria-hidden="true"></div>' : ''}${miniGaugeHtml(g)}`).join('');
}
