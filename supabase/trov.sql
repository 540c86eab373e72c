-- Prepares a hosted Supabase project for Trov: the tables `clipboard` and
-- `devices` with explicit grants and row-level security, the realtime
-- publication, the policies of the private channel "clipboard:<uid>", and the
-- private storage bucket `clipboard-files` whose first folder is the owner's id.
-- Safe to run again: every step replaces or skips what is already there.

begin;

create table if not exists public.clipboard (
  id            uuid primary key default gen_random_uuid(),
  user_id       uuid not null default auth.uid() references auth.users(id) on delete cascade,
  content       text,
  content_type  text,
  device_source text,
  file_url      text,
  file_name     text,
  file_size     bigint,
  created_at    timestamptz not null default now(),
  otp_sender    text
);
create index if not exists clipboard_user_created_idx on public.clipboard (user_id, created_at desc);

create table if not exists public.devices (
  id          uuid primary key default gen_random_uuid(),
  user_id     uuid not null default auth.uid() references auth.users(id) on delete cascade,
  name        text,
  platform    text,
  push_token  text,
  last_seen   timestamptz default now(),
  pair_public text,
  pair_wrap   text
);
create index if not exists devices_user_idx on public.devices (user_id);

-- New tables get no automatic grants on current projects: grant exactly what the program uses.
revoke all on public.clipboard, public.devices from anon, authenticated;
grant select, insert, update, delete on public.clipboard to authenticated;
grant select, insert, update on public.devices to authenticated;
grant all on public.clipboard, public.devices to service_role;

alter table public.clipboard enable row level security;
alter table public.devices enable row level security;

drop policy if exists clipboard_select_own on public.clipboard;
create policy clipboard_select_own on public.clipboard for select to authenticated
  using ((select auth.uid()) = user_id);
drop policy if exists clipboard_insert_own on public.clipboard;
create policy clipboard_insert_own on public.clipboard for insert to authenticated
  with check ((select auth.uid()) = user_id);
drop policy if exists clipboard_update_own on public.clipboard;
create policy clipboard_update_own on public.clipboard for update to authenticated
  using ((select auth.uid()) = user_id) with check ((select auth.uid()) = user_id);
drop policy if exists clipboard_delete_own on public.clipboard;
create policy clipboard_delete_own on public.clipboard for delete to authenticated
  using ((select auth.uid()) = user_id);

-- A device reads every device of its account and may update any of them
-- (allowing a link request writes into the waiting device's row).
drop policy if exists devices_select_own on public.devices;
create policy devices_select_own on public.devices for select to authenticated
  using ((select auth.uid()) = user_id);
drop policy if exists devices_insert_own on public.devices;
create policy devices_insert_own on public.devices for insert to authenticated
  with check ((select auth.uid()) = user_id);
drop policy if exists devices_update_own on public.devices;
create policy devices_update_own on public.devices for update to authenticated
  using ((select auth.uid()) = user_id) with check ((select auth.uid()) = user_id);

-- Insert notifications of the clipboard table.
do $$
begin
  if not exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
  if not exists (select 1 from pg_publication_tables
                 where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'clipboard') then
    alter publication supabase_realtime add table public.clipboard;
  end if;
end
$$;

-- The private channel "clipboard:<uid>" belongs to that user alone.
drop policy if exists trov_clipboard_channel_read on realtime.messages;
create policy trov_clipboard_channel_read on realtime.messages for select to authenticated
  using ((select realtime.topic()) = 'clipboard:' || (select auth.uid())::text
         and realtime.messages.extension in ('broadcast', 'presence'));
drop policy if exists trov_clipboard_channel_write on realtime.messages;
create policy trov_clipboard_channel_write on realtime.messages for insert to authenticated
  with check ((select realtime.topic()) = 'clipboard:' || (select auth.uid())::text
              and realtime.messages.extension in ('broadcast', 'presence'));

-- Sealed attachments: a private bucket, one folder per user, 25 MiB plus the sealing overhead.
insert into storage.buckets (id, name, public, file_size_limit)
values ('clipboard-files', 'clipboard-files', false, 26214436)
on conflict (id) do update set public = false, file_size_limit = excluded.file_size_limit;

drop policy if exists trov_files_insert_own on storage.objects;
create policy trov_files_insert_own on storage.objects for insert to authenticated
  with check (bucket_id = 'clipboard-files'
              and (storage.foldername(name))[1] = (select auth.uid())::text);
drop policy if exists trov_files_select_own on storage.objects;
create policy trov_files_select_own on storage.objects for select to authenticated
  using (bucket_id = 'clipboard-files'
         and (storage.foldername(name))[1] = (select auth.uid())::text);
drop policy if exists trov_files_update_own on storage.objects;
create policy trov_files_update_own on storage.objects for update to authenticated
  using (bucket_id = 'clipboard-files' and (storage.foldername(name))[1] = (select auth.uid())::text)
  with check (bucket_id = 'clipboard-files' and (storage.foldername(name))[1] = (select auth.uid())::text);
drop policy if exists trov_files_delete_own on storage.objects;
create policy trov_files_delete_own on storage.objects for delete to authenticated
  using (bucket_id = 'clipboard-files' and (storage.foldername(name))[1] = (select auth.uid())::text);

commit;
