'use strict';
// Fault switches for tests and benchmarks (only with --faults): answers that fail on
// purpose, connections reset before the answer, access tokens refused by age or on
// demand, and counts of what the service executed, all driven over /admin routes.

const crypto = require('node:crypto');

const FAULTS = new Set(['503', '429', 'reset-after-read', 'reset-before-answer']);
const MAX_LOG = 100000;

// A small seeded generator, so that a run's faults can be repeated.
function generator(seed) {
  let state = (seed >>> 0) || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

// Milliseconds since the epoch with sub-millisecond precision.
function now() {
  return performance.timeOrigin + performance.now();
}

// The first root field of a request body's document ('' when there is none).
function rootField(bodyText) {
  try {
    const match = /[{]\s*(\w+)/.exec(JSON.parse(bodyText).query);
    return match ? match[1] : '';
  } catch {
    return '';
  }
}

function checkRule(rule) {
  if (rule === null || typeof rule !== 'object') throw new Error('a rule must be an object');
  if (!FAULTS.has(rule.fault)) throw new Error(`unknown fault ${JSON.stringify(rule.fault)}`);
  if (rule.next === undefined && rule.rate === undefined) throw new Error('a rule needs next or rate');
  if (rule.next !== undefined && !(Number.isInteger(rule.next) && rule.next >= 0)) {
    throw new Error('next must be a count');
  }
  if (rule.rate !== undefined && !(rule.rate >= 0 && rule.rate <= 1)) {
    throw new Error('rate must lie in [0, 1]');
  }
  if (rule.retryAfter !== undefined && typeof rule.retryAfter !== 'string') {
    throw new Error('retryAfter must be a string (seconds or an HTTP date)');
  }
  if (rule.field !== undefined && typeof rule.field !== 'string') {
    throw new Error('field must be a root field name');
  }
  return { ...rule };
}

class Faults {
  constructor() {
    this.reset();
  }

  // Back to no fault, no token limit and zero counts.
  reset() {
    this.rules = [];
    this.random = generator(1);
    this.tokenMaxAgeMs = null;
    this.refusedBefore = 0; // tokens issued at or before this time are refused
    this.refuseStatus = 200;
    this.counts = { requests: 0, exchanges: 0, executions: {}, repeated: {}, faults: {} };
    this.seen = new Map(); // mutation field -> digests of the arguments executed
    this.log = [];
  }

  // Applies one settings object from POST /admin/faults; throws on a bad one, changing nothing.
  configure(settings) {
    if (settings === null || typeof settings !== 'object') throw new Error('settings must be an object');
    const rules = settings.rules === undefined ? this.rules : settings.rules;
    if (!Array.isArray(rules)) throw new Error('rules must be a list');
    const checked = rules.map(checkRule);
    const { tokenMaxAge, refuseStatus, seed } = settings;
    if (tokenMaxAge !== undefined && tokenMaxAge !== null && !(tokenMaxAge >= 0)) {
      throw new Error('tokenMaxAge must be seconds or null');
    }
    if (refuseStatus !== undefined && refuseStatus !== 200 && refuseStatus !== 401) {
      throw new Error('refuseStatus must be 200 (an error entry) or 401');
    }
    this.rules = checked;
    if (seed !== undefined) this.random = generator(seed);
    if (tokenMaxAge !== undefined) this.tokenMaxAgeMs = tokenMaxAge === null ? null : tokenMaxAge * 1000;
    if (refuseStatus !== undefined) this.refuseStatus = refuseStatus;
    if (settings.refuseTokens === true) this.refusedBefore = Date.now();
  }

  // The fault for one request to /graphql, or null; records its arrival.
  arrive(bodyText) {
    this.counts.requests += 1;
    const field = rootField(bodyText);
    let fault = null;
    for (const rule of this.rules) {
      if (rule.field !== undefined && rule.field !== field) continue;
      if (rule.next !== undefined && rule.next > 0) {
        rule.next -= 1;
      } else if (!(rule.rate !== undefined && this.random() < rule.rate)) {
        continue;
      }
      fault = rule;
      break;
    }
    const entry = { field, arrivedAt: now(), fault: fault ? fault.fault : null };
    if (this.log.length >= MAX_LOG) this.log.shift();
    this.log.push(entry);
    if (fault) this.counts.faults[fault.fault] = (this.counts.faults[fault.fault] || 0) + 1;
    return { fault, entry };
  }

  answered(entry) {
    entry.answeredAt = now();
  }

  // Whether an access token issued at `issuedAt` (ms) is refused now; a maximum age of 0
  // refuses even a token issued in this millisecond.
  refuses(issuedAt) {
    if (issuedAt <= this.refusedBefore) return true;
    return this.tokenMaxAgeMs !== null && Date.now() - issuedAt >= this.tokenMaxAgeMs;
  }

  // One run of a root field; a mutation run again with the same arguments counts as repeated.
  executed(field, args, isMutation) {
    const { executions, repeated } = this.counts;
    executions[field] = (executions[field] || 0) + 1;
    if (field === 'getAccessTokenByAppSecret') this.counts.exchanges += 1;
    if (!isMutation) return;
    const digest = crypto.createHash('sha256').update(JSON.stringify(args)).digest('hex');
    if (!this.seen.has(field)) this.seen.set(field, new Set());
    const digests = this.seen.get(field);
    if (digests.has(digest)) repeated[field] = (repeated[field] || 0) + 1;
    else digests.add(digest);
  }
}

module.exports = { Faults };
