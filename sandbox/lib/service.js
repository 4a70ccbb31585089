'use strict';
// The identity service's GraphQL side: schema, resolvers, token state, and the answer to
// one request body in the service's envelope, whose error entries carry {code, message}
// as their message member.

const crypto = require('node:crypto');
const { buildSchema, parse, validate, execute, GraphQLError } = require('graphql');
const { loadPrivateKey, decryptPkcs1v15 } = require('./rsa');

const SCHEMA = buildSchema(`
  type Query {
    getAccessTokenByAppSecret(secret: String!, clientId: String!): String
    checkLoginStatus(token: String!): LoginStatus
  }
  type Mutation {
    login(unionid: String!, email: String!, phone: String!, password: String!,
          lastIP: String!, registerInClient: String!, verifyCode: String!): User
  }
  type User {
    _id: String
    email: String
    emailVerified: Boolean
    username: String
    nickname: String
    company: String
    photo: String
    browser: String
    token: String
    tokenExpiredAt: String
    loginsCount: Int
    lastLogin: String
    signedUp: String
    blocked: Boolean
    isDeleted: Boolean
  }
  type LoginStatus {
    message: String
    code: Int
    status: Boolean
  }
`);

// Error codes of the envelope. Request-level codes come first, then those of the operations.
const CODES = {
  BAD_REQUEST: 1001, // body is not JSON, or query/variables/operationName of the wrong type
  SYNTAX: 1002, // the document does not parse
  VALIDATION: 1003, // the document does not validate against the schema
  VARIABLES: 1004, // the variables do not fit the declared types
  OPERATION: 1005, // no operation to run (operationName missing or unknown, no such root type)
  INTERNAL: 500,
  BAD_APP_CREDENTIALS: 2001,
  BAD_PASSWORD_CIPHERTEXT: 2003,
  UNKNOWN_ACCOUNT: 2004,
  UNKNOWN_CLIENT: 2005,
  WRONG_PASSWORD: 2006,
  AUTH_REQUIRED: 2020,
  BAD_ACCESS_TOKEN: 2021,
  NOT_LOGGED_IN: 2206,
  LOGIN_EXPIRED: 2207,
};

const LOGIN_LIFETIME_MS = 15 * 24 * 60 * 60 * 1000;
const MAX_TOKENS = 100000; // keeps memory bounded under a flood of logins or exchanges
const PARSE_MAX_TOKENS = 10000;

class ServiceError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function randomToken() {
  return crypto.randomBytes(32).toString('hex');
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest();
}

function rememberToken(map, token, value) {
  if (map.size >= MAX_TOKENS) map.delete(map.keys().next().value);
  map.set(token, value);
}

function errorEntry(code, message, locations = [], path = undefined) {
  const entry = { message: { code, message }, locations };
  if (path !== undefined) entry.path = path;
  return entry;
}

function requestError(code, message) {
  return { errors: [errorEntry(code, message)], data: null };
}

function fromGraphQLError(err, fallbackCode) {
  const original = err.originalError;
  const code = original instanceof ServiceError ? original.code : fallbackCode;
  const locations = (err.locations || []).map(({ line, column }) => ({ line, column }));
  return errorEntry(code, err.message, locations, err.path);
}

class Service {
  // config: {clientId, appSecret, account, privateKeyPem}, as loadConfig returns it;
  // faults: a Faults whose token limits apply and which counts every field run, or null.
  constructor(config, faults = null) {
    this.faults = faults;
    this.clientId = config.clientId;
    this.appSecretDigest = sha256(Buffer.from(config.appSecret));
    this.account = { ...config.account };
    this.passwordDigest = sha256(Buffer.from(config.account.password, 'utf8'));
    this.key = loadPrivateKey(config.privateKeyPem);
    this.accessTokens = new Map(); // access token -> issue time
    this.loginTokens = new Map(); // login token -> expiry time in ms
    this.rootValue = {
      getAccessTokenByAppSecret: (args) => this.exchange(args),
      checkLoginStatus: (args, ctx) => this.checkLoginStatus(args, ctx),
      login: (args, ctx) => this.login(args, ctx),
    };
    if (faults) {
      for (const [field, resolve] of Object.entries(this.rootValue)) {
        this.rootValue[field] = (args, ctx) => {
          const value = resolve(args, ctx);
          faults.executed(field, args, field === 'login');
          return value;
        };
      }
    }
  }

  exchange({ secret, clientId }) {
    const rightId = clientId === this.clientId;
    const rightSecret = crypto.timingSafeEqual(sha256(Buffer.from(secret)), this.appSecretDigest);
    if (!rightId || !rightSecret) {
      throw new ServiceError(CODES.BAD_APP_CREDENTIALS, 'invalid client ID or application secret');
    }
    const token = randomToken();
    rememberToken(this.accessTokens, token, Date.now());
    return token;
  }

  requireBearer(ctx) {
    const header = ctx.authorization;
    const match = /^Bearer +(\S+) *$/i.exec(header || '');
    if (!header) {
      throw new ServiceError(CODES.AUTH_REQUIRED,
        'authorization required: send "Authorization: Bearer <access token>"');
    }
    if (!match || !this.accessTokens.has(match[1])) {
      throw new ServiceError(CODES.BAD_ACCESS_TOKEN,
        'authorization required: the bearer token is not a valid access token');
    }
    if (this.faults && this.faults.refuses(this.accessTokens.get(match[1]))) {
      ctx.tokenRefused = true;
      throw new ServiceError(CODES.BAD_ACCESS_TOKEN, 'authorization required: the bearer token has expired');
    }
  }

  login(args, ctx) {
    this.requireBearer(ctx);
    if (args.registerInClient !== this.clientId) {
      throw new ServiceError(CODES.UNKNOWN_CLIENT,
        'registerInClient is not the client ID of a known application');
    }
    if (args.email.trim().toLowerCase() !== this.account.email.trim().toLowerCase()) {
      throw new ServiceError(CODES.UNKNOWN_ACCOUNT, 'no account with this e-mail address');
    }
    const password = this.decryptPassword(args.password);
    if (!crypto.timingSafeEqual(sha256(password), this.passwordDigest)) {
      throw new ServiceError(CODES.WRONG_PASSWORD, 'wrong password');
    }
    const now = Date.now();
    const token = randomToken();
    const expiresAt = now + LOGIN_LIFETIME_MS;
    rememberToken(this.loginTokens, token, expiresAt);
    const a = this.account;
    a.loginsCount = (a.loginsCount || 0) + 1;
    a.lastLogin = new Date(now).toISOString();
    return {
      _id: a._id,
      email: a.email,
      emailVerified: Boolean(a.emailVerified),
      username: a.username,
      nickname: a.nickname,
      company: a.company,
      photo: a.photo,
      browser: ctx.userAgent || '',
      token,
      tokenExpiredAt: new Date(expiresAt).toISOString(),
      loginsCount: a.loginsCount,
      lastLogin: a.lastLogin,
      signedUp: a.signedUp,
      blocked: false,
      isDeleted: false,
    };
  }

  decryptPassword(text) {
    const base64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
    if (!base64.test(text)) {
      throw new ServiceError(CODES.BAD_PASSWORD_CIPHERTEXT, 'password is not standard Base64');
    }
    try {
      return decryptPkcs1v15(this.key, Buffer.from(text, 'base64'));
    } catch (err) {
      throw new ServiceError(CODES.BAD_PASSWORD_CIPHERTEXT,
        `password cannot be decrypted with the service key: ${err.message}`);
    }
  }

  checkLoginStatus({ token }, ctx) {
    this.requireBearer(ctx);
    const expiresAt = this.loginTokens.get(token);
    if (expiresAt === undefined) {
      return { message: 'not logged in', code: CODES.NOT_LOGGED_IN, status: false };
    }
    if (expiresAt <= Date.now()) {
      return { message: 'login expired', code: CODES.LOGIN_EXPIRED, status: false };
    }
    return { message: 'logged in', code: 200, status: true };
  }

  // Answers one request body (text). ctx: {authorization, userAgent} from the HTTP request.
  // Returns the envelope object; never throws.
  async handle(bodyText, ctx) {
    try {
      return await this.run(bodyText, ctx);
    } catch (err) {
      return requestError(CODES.INTERNAL, `internal error: ${err && err.message}`);
    }
  }

  async run(bodyText, ctx) {
    let body;
    try {
      body = JSON.parse(bodyText);
    } catch (err) {
      return requestError(CODES.BAD_REQUEST, `request body is not JSON: ${err.message}`);
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return requestError(CODES.BAD_REQUEST, 'request body must be a JSON object');
    }
    const { query, variables, operationName } = body;
    if (typeof query !== 'string') {
      return requestError(CODES.BAD_REQUEST, 'request body needs a "query" string');
    }
    if (variables != null && (typeof variables !== 'object' || Array.isArray(variables))) {
      return requestError(CODES.BAD_REQUEST, '"variables" must be a JSON object');
    }
    if (operationName != null && typeof operationName !== 'string') {
      return requestError(CODES.BAD_REQUEST, '"operationName" must be a string');
    }

    let document;
    try {
      document = parse(query, { maxTokens: PARSE_MAX_TOKENS });
    } catch (err) {
      if (err instanceof RangeError) return requestError(CODES.SYNTAX, 'document nests too deeply');
      if (!(err instanceof GraphQLError)) throw err;
      return { errors: [fromGraphQLError(err, CODES.SYNTAX)], data: null };
    }
    let invalid;
    try {
      invalid = validate(SCHEMA, document);
    } catch (err) {
      if (err instanceof RangeError) return requestError(CODES.VALIDATION, 'document nests too deeply');
      throw err;
    }
    if (invalid.length > 0) {
      return { errors: invalid.map((e) => fromGraphQLError(e, CODES.VALIDATION)), data: null };
    }

    const result = await execute({
      schema: SCHEMA,
      document,
      rootValue: this.rootValue,
      contextValue: ctx,
      variableValues: variables || undefined,
      operationName: operationName || undefined,
    });
    if (!result.errors || result.errors.length === 0) return { data: result.data };
    // Errors without a path are the request's (variables, choice of operation, a root type
    // the schema lacks); those with one are the fields'.
    const code = (e) => {
      if (e.path) return CODES.INTERNAL;
      return e.message.startsWith('Variable "$') ? CODES.VARIABLES : CODES.OPERATION;
    };
    return {
      errors: result.errors.map((e) => fromGraphQLError(e, code(e))),
      data: result.data === undefined ? null : result.data,
    };
  }
}

module.exports = { Service };
