-- Demo data for `make run` (loaded once into the local database after schema.sql).
--
-- Fixed ids, so that the printed curl lines and the demo session keep working:
--   realm    00000000-0000-0000-0000-000000000054   the realm a trusted caller gets without X-realmid
--   roles    00000000-0000-0000-0000-000000000035   admin (level 3); the role a trusted caller gets
--                                                    without X-roleid
--            d0000000-0000-0000-0000-000000000002   level 2 (read and write); the demo session's role
--            d0000000-0000-0000-0000-000000000001   level 1 (read only)
--   watchlists in the demo realm
--            d1000000-0000-0000-0000-000000000001   "Plates" (type 1, text), three entries
--            d1000000-0000-0000-0000-000000000002   "Faces" (type 2, images), one entry with one image
--            d1000000-0000-0000-0000-000000000003   "Restricted" (type 1, protected: level 3 only)
--   entries  d2000000-0000-0000-0000-00000000000N
-- Anything created through the API gets server-generated ids.

BEGIN;

INSERT INTO "watchlist_type" (watchlist_type_id, name, description, entries_mime_type) VALUES
    (1, 'text', 'Text entries such as licence plates', 'text/plain'),
    (2, 'facial', 'Face images', 'image/png'),
    (3, 'other', 'Entries of no declared media type', NULL);

INSERT INTO "_obj_attr" (obj, attr, val) VALUES
    ('00000000-0000-0000-0000-000000000035', 'IS_ADMIN_ROLE', '1'),
    ('d0000000-0000-0000-0000-000000000002', 'WL_PERM_LEVEL', '2'),
    ('d0000000-0000-0000-0000-000000000002', 'IS_ADMIN_ROLE', '0'),
    ('d0000000-0000-0000-0000-000000000001', 'WL_PERM_LEVEL', '1');

INSERT INTO "watchlist" (watchlist_id, watchlist_type_id, realm_id, name, description, threshold, action,
                         updated_at, protected, ttl_days) VALUES
    ('d1000000-0000-0000-0000-000000000001', 1, '00000000-0000-0000-0000-000000000054',
     'Plates', 'Vehicles to report', 0.7, 'alert', now() AT TIME ZONE 'UTC', 0, 30),
    ('d1000000-0000-0000-0000-000000000002', 2, '00000000-0000-0000-0000-000000000054',
     'Faces', 'Persons to report', 0.85, 'alert', now() AT TIME ZONE 'UTC', 0, 0),
    ('d1000000-0000-0000-0000-000000000003', 1, '00000000-0000-0000-0000-000000000054',
     'Restricted', 'Visible to administrators only', 0.5, 'log', now() AT TIME ZONE 'UTC', 1, 0);

INSERT INTO "watchlist_entries" (watchlist_entry_id, watchlist_id, description, entry, expire_date) VALUES
    ('d2000000-0000-0000-0000-000000000001', 'd1000000-0000-0000-0000-000000000001',
     'Stolen van', ARRAY[convert_to('KX-204-LM', 'UTF8')], NULL),
    ('d2000000-0000-0000-0000-000000000002', 'd1000000-0000-0000-0000-000000000001',
     'Rental car, report until returned', ARRAY[convert_to('BR-771-QA', 'UTF8')],
     (now() AT TIME ZONE 'UTC') + interval '30 days'),
    ('d2000000-0000-0000-0000-000000000003', 'd1000000-0000-0000-0000-000000000001',
     'Expired entry', ARRAY[convert_to('OLD-001', 'UTF8')],
     (now() AT TIME ZONE 'UTC') - interval '1 day'),
    -- A 2x2 PNG.
    ('d2000000-0000-0000-0000-000000000004', 'd1000000-0000-0000-0000-000000000002',
     'Sample face', ARRAY[decode('89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73'
                                 '0000001249444154789c63f8cfc0c0d0f09f01420100217204fd5355a677000000'
                                 '0049454e44ae426082', 'hex')], NULL),
    ('d2000000-0000-0000-0000-000000000005', 'd1000000-0000-0000-0000-000000000003',
     'Protected entry', ARRAY[convert_to('VIP-1', 'UTF8')], NULL);

INSERT INTO "watchlist_realm_miss_actions" (realm_id, watchlist_type_id, action, updated_at) VALUES
    ('00000000-0000-0000-0000-000000000054', 1, 'ignore', now() AT TIME ZONE 'UTC');

COMMIT;
