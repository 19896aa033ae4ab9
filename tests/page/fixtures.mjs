// Game lists of a realistic size and shape for the window view: long names, one to three
// regions each, some games with no region at all, live connections for a few.
const NAMES = [
  'Valorant', 'Final Fantasy XIV Online', 'World of Tanks (EU)', 'Aion 2', 'Counter-Strike 2', 'Dota 2',
  'League of Legends', 'Mobile Legends: Bang Bang', 'PUBG: Battlegrounds', 'Apex Legends', 'Genshin Impact',
  'Honkai: Star Rail', 'Overwatch 2', 'Fortnite', 'Rainbow Six Siege', 'Rocket League', 'Lost Ark',
  'Black Desert Online', 'MapleStory', 'Ragnarok Online', 'Tekken 8', 'Street Fighter 6', 'Call of Duty: Warzone',
  'Destiny 2', 'Monster Hunter Wilds', 'Marvel Rivals', 'Deadlock', 'The Finals', 'Solo Quest', 'Chrome',
];
const REGIONS = ['relay-tokyo', 'relay-singapore', 'relay-hongkong', 'relay-seoul', 'relay-sydney'];

// The first n games as the program's "state" message lists them: {name, options, now}.
export function gameList(n) {
  return NAMES.slice(0, n).map((name, i) => {
    const relays = name === 'Solo Quest' ? [] : [0, 1, 2].slice(0, 1 + (i % 3)).map((k) => REGIONS[(i + k * 2) % REGIONS.length]);
    const options = [...relays, 'direct'];
    return { name, options, now: relays.length && i % 4 !== 3 ? relays[0] : 'direct' };
  });
}

// The same games as the Clash API's "/proxies" answer, with each region's own UDP/TCP selector.
export function proxiesFor(list) {
  const proxies = {};
  for (const g of list) proxies[g.name] = { type: 'Selector', all: g.options, now: g.now };
  for (const tag of REGIONS) proxies[tag] = { type: 'Selector', all: [tag + '-udp', tag + '-tcp'], now: tag + '-udp' };
  return proxies;
}

// A live connection for each of the first games that are boosted.
export function connectionsFor(list, count = 2) {
  return list.filter((g) => g.now !== 'direct').slice(0, count).map((g, i) => ({
    id: 'c' + i, chains: [g.now + '-udp', g.now, g.name], download: 4096 * (i + 1), upload: 1024,
    metadata: { processPath: 'C:\\Games\\' + g.name.replace(/\W+/g, '') + '.exe', host: '', destinationIP: '203.0.113.' + (10 + i),
      destinationPort: '7000', network: 'udp' },
  }));
}

export const PINGS = { 'relay-tokyo': 47, 'relay-singapore': 70, 'relay-hongkong': 152, 'relay-seoul': 38, 'relay-sydney': 121 };

// Estimates for a few games, some faster through the relay and one not.
export function gamePingsFor(list) {
  const out = {};
  list.slice(0, 6).forEach((g, i) => {
    const relays = g.options.filter((o) => o !== 'direct');
    if (!relays.length) return;
    out[g.name] = { without: 96 + i * 7, with: i === 2 ? 130 : 58 + i, regions: Object.fromEntries(relays.map((t, k) => [t, 58 + i + k * 31])) };
  });
  return out;
}
